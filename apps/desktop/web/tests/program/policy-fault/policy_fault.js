// Loaded after the page's own script in a test build of the program: breaks
// the content-security policy once the page has started, with an inline
// script that the policy refuses and reports.
const script = document.createElement('script');
script.textContent = 'void 0';
document.head.append(script);

// Content-security-policy violations seen by this page, one line each, for the
// page self-test.
export const cspViolations: string[] = [];

export function collectCspViolations(): void {
  document.addEventListener('securitypolicyviolation', (e) => {
    cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
  });
}

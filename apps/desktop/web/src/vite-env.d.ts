/// <reference types="vite/client" />

// Build-time switches read by the page (off unless set to "on").
interface ImportMetaEnv {
  readonly VITE_ECHO_AVAILABLE?: string;
}

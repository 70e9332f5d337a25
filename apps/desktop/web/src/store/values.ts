// Small helpers over the plain records the native side sends.

// A text that is equal for equal records, to tell whether one changed.
export const json = (v: unknown) => JSON.stringify(v ?? null);

// A copy the store can change without changing what it was given.
export const clone = <V>(v: V): V => structuredClone(v);

// The status warning of a background layer the engine started without, as
// the controller words it ("Background layer 2 was left out: …").
export function leftOutWarning(warnings: readonly string[], index: number): string | null {
  const head = `Background layer ${index + 1} was left out: `;
  return warnings.find((w) => w.startsWith(head)) ?? null;
}

// The window follows the panel's height: a height under 40 px, or the one
// already fitted, asks for nothing; a failed resize lets the next try again.
export class HeightFit {
  private last = 0;

  constructor(private readonly resize: (height: number) => Promise<void>) {}

  async fit(rendered: number): Promise<void> {
    const height = Math.ceil(rendered);
    if (height < 40 || height === this.last) return;
    this.last = height;
    try {
      await this.resize(height);
    } catch (e) {
      this.last = 0;
      console.error('could not fit the popover window', e);
    }
  }
}

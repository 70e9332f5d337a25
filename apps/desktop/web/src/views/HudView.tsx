// The on-screen confirmation's root: it shows the state named in its address.
// Its full behaviour comes with the on-screen confirmation work.
export function HudView() {
  const query = new URLSearchParams(location.search);
  const on = query.get('on') === '1';
  return (
    <div class="hud-view" data-testid="hud-view" role="status">
      {on ? 'Noise removal on' : 'Noise removal off'}
    </div>
  );
}

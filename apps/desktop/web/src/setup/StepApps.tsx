import { AppGuide } from '../appguide/AppGuide';
import { GUIDE_LEAD } from '../appguide/guideTable';

export function StepApps() {
  return (
    <div class="setup-step" data-testid="step-apps">
      <p class="setup-lead">{GUIDE_LEAD}</p>
      <AppGuide />
    </div>
  );
}

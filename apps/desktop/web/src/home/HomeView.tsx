// The Home page: is the voice being cleaned, can call apps hear it, and the
// few controls most users need.
import { useEffect } from 'preact/hooks';
import { useStore } from '../store/context';
import { AdvancedSettings } from './AdvancedSettings';
import { Checklist, HeroCard, MicLevelNotice, NoiseStrength, OutputAlert, SettingsNotSavedNotice, VoiceLevel } from './HomeCards';

export function HomeView({ onGoDevices }: { onGoDevices: () => void }) {
  const store = useStore();
  useEffect(() => {
    void store.setup.refreshPermission();
  }, []);
  return (
    <div class="home" data-testid="home">
      <SettingsNotSavedNotice />
      <OutputAlert />
      <MicLevelNotice />
      <HeroCard />
      <Checklist onGoDevices={onGoDevices} />
      <VoiceLevel />
      <NoiseStrength />
      <AdvancedSettings onGoDevices={onGoDevices} />
    </div>
  );
}

// The main window: sidebar, page head, notices and the pages, each created
// once and then only shown or hidden.
import { useEffect, useRef, useState } from 'preact/hooks';
import { DRAG_REGION_ATTRIBUTE } from '../bridge/shellBridge';
import { useStore } from '../store/context';
import { ROOM_AVAILABLE } from '../vocab/limits';
import { RoomView } from '../room/RoomView';
import { IconSprite } from '../widgets/icons';
import { MuteButton } from '../widgets/MuteButton';
import { PageHead } from '../widgets/PageHead';
import { HomeView } from '../home/HomeView';
import { SoundView } from '../sound/SoundView';
import { MicSetupView } from '../devices/MicSetupView';
import { HelpView } from '../help/HelpView';
import { PrivacyView } from '../privacy/PrivacyView';
import { RecordingCard } from '../recording/RecordingCard';
import { SetupGuide } from '../setup/SetupGuide';
import { AppSidebar } from './AppSidebar';
import { PageShown } from './pageShown';
import { ErrorAlerts } from './ErrorAlerts';
import { RestartBanner } from './RestartBanner';
import { section, type SectionId } from './sections';
import { StartupNotice } from './StartupNotice';
import { TopNotices } from './TopNotices';

export function App() {
  const store = useStore();
  const [current, setCurrent] = useState<SectionId>('home');
  const [anchor, setAnchor] = useState('');
  const [selections, setSelections] = useState(0);
  const [privacyResets, setPrivacyResets] = useState(0);
  const content = useRef<HTMLDivElement>(null);

  const select = (id: SectionId, at = '') => {
    setCurrent(id);
    setAnchor(at);
    setSelections((n) => n + 1);
    if (id === 'privacy') setPrivacyResets((n) => n + 1);
  };

  useEffect(() => {
    if (anchor === '') content.current?.scrollTo({ top: 0 });
  }, [selections]);

  const ready = store.state.ready.value;
  const guideOpen = ready && store.setup.state.value.open;
  const head = section(current);
  const muted = store.state.app.value?.masterMuted ?? false;
  const page = (id: SectionId, body: preact.ComponentChildren) => (
    <div data-testid={`page-${id}`} hidden={current !== id} class="page">
      <PageShown.Provider value={current === id}>{body}</PageShown.Provider>
    </div>
  );

  return (
    <div class="main-window" data-testid="main-window">
      <IconSprite />
      <div class="visually-hidden" aria-live="polite" data-testid="status-announce">
        {store.state.announcement.value}
      </div>
      <div class="window-body" inert={guideOpen}>
        <AppSidebar current={current} anchor={anchor} onSelect={select} />
        <main class="main-column" aria-labelledby="page-title">
          <div class="drag-bar" {...{ [DRAG_REGION_ATTRIBUTE]: '' }} />
          <div class="content" ref={content}>
            <PageHead id="page-title" title={head.title} subtitle={head.subtitle} muted={current === 'home' && muted}>
              {current === 'home' && <MuteButton />}
            </PageHead>
            <TopNotices />
            <ErrorAlerts />
            <RestartBanner />
            {!ready ? (
              <StartupNotice />
            ) : (
              <>
                {page('home', <HomeView onGoDevices={() => select('devices')} />)}
                {page('sound', <SoundView />)}
                {page('recording', <RecordingCard />)}
                {page('devices', <MicSetupView onGoHelp={() => select('help')} />)}
                {ROOM_AVAILABLE && page('room', <RoomView />)}
                {page('help', <HelpView openDiagnostics={anchor === 'diagnostics'} tick={selections} />)}
                {page('privacy', <PrivacyView reset={privacyResets} />)}
              </>
            )}
          </div>
        </main>
      </div>
      {guideOpen && <SetupGuide />}
    </div>
  );
}

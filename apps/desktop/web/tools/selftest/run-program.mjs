// Runs the built program's self-test once in its real window: simulated
// devices, under Xvfb with a window manager (openbox) and a private D-Bus
// session, with fresh configuration, recordings, autostart and runtime
// folders (the self-test toggles the login item for real).
//
//   node tools/selftest/run-program.mjs PROGRAM
//
// prints the report line and the run's time, and fails unless the program
// exits 0 with one report line that is ok and holds every step. Tests import
// runProgramSelfTest to run it with parts of its environment changed.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// One line per step of the page's self-test (its first step only listens).
export const STEP_LINES = 17;

const SESSION = `openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
status=0
"$VLMX_SELFTEST_PROGRAM" >"$VLMX_SELFTEST_OUT" 2>"$VLMX_SELFTEST_ERR" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
`;

// A file the session may not have written (no display, no program).
const textOf = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

// `env(folders)` answers variables to add or change (undefined removes one);
// folders holds the scratch folder and the fresh folders the run uses.
export function runProgramSelfTest(program, { env = () => ({}) } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'vlmx-selftest-'));
  try {
    const folders = {
      scratch,
      config: join(scratch, 'config'),
      recordings: join(scratch, 'recordings'),
      xdgConfig: join(scratch, 'xdg-config'),
      runtime: join(scratch, 'runtime'),
    };
    for (const dir of [folders.config, folders.recordings, folders.xdgConfig]) mkdirSync(dir);
    mkdirSync(folders.runtime, { mode: 0o700 });
    writeFileSync(join(scratch, 'session.sh'), SESSION);
    const out = join(scratch, 'out');
    const err = join(scratch, 'err');
    const vars = {
      ...process.env,
      NO_AT_BRIDGE: '1',
      VLMX_SELFTEST: '1',
      VLMX_SIMULATE: '1',
      VLMX_CONFIG_DIR: folders.config,
      VLMX_RECORDINGS_DIR: folders.recordings,
      XDG_CONFIG_HOME: folders.xdgConfig,
      XDG_RUNTIME_DIR: folders.runtime,
      VLMX_SELFTEST_PROGRAM: resolve(program),
      VLMX_SELFTEST_OUT: out,
      VLMX_SELFTEST_ERR: err,
      ...env(folders),
    };
    for (const [key, value] of Object.entries(vars)) if (value === undefined) delete vars[key];
    const started = Date.now();
    const run = spawnSync(
      'timeout',
      ['90', 'xvfb-run', '-a', '-s', '-screen 0 1280x900x24', 'dbus-run-session', '--', 'bash', join(scratch, 'session.sh')],
      { env: vars, stdio: 'ignore' },
    );
    const ms = Date.now() - started;
    const lines = textOf(out).split('\n').filter(Boolean);
    let report = null;
    try {
      report = lines.length === 1 ? JSON.parse(lines[0]) : null;
    } catch {
      report = null;
    }
    const stderr = textOf(err)
      .split('\n')
      .filter((l) => l && !l.startsWith('dbus-daemon'))
      .join('\n');
    return { status: run.status, lines, report, stderr, ms };
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

// What is wrong with a run that should pass, or null.
export function problemOf(run) {
  if (run.lines.length !== 1) return `expected one report line, got ${run.lines.length}`;
  if (!run.report) return 'the report line is not JSON';
  if (run.report.ok !== true) return `failed after ${run.report.steps?.length ?? 0} steps: ${run.report.error}`;
  if (run.report.steps.length !== STEP_LINES) return `expected ${STEP_LINES} step lines, got ${run.report.steps.length}`;
  if (run.status !== 0) return `the program ended with status ${run.status}`;
  return null;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const program = process.argv[2];
  if (!program) {
    console.error('usage: run-program.mjs PROGRAM');
    process.exit(2);
  }
  const run = runProgramSelfTest(program);
  console.log('self-test report:');
  for (const line of run.lines) console.log(line);
  console.log(`self-test: exit status ${run.status} after ${(run.ms / 1000).toFixed(1)} s`);
  const problem = problemOf(run);
  if (problem) {
    console.error(`self-test: ${problem}`);
    if (run.stderr) console.error(`self-test: the program's standard error:\n${run.stderr}`);
    process.exit(1);
  }
}

// The built program's self-test fails where what a step checks is broken:
// each case changes one thing in the program's environment (or runs the test
// build whose page breaks the content-security policy), and the run must end
// with status 1 and that step's own failure text after the steps before it.
// Runs only when VLMX_PROGRAM names the built program.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { runProgramSelfTest } from '../../tools/selftest/run-program.mjs';

const program = process.env.VLMX_PROGRAM ?? null;
const skip = program ? false : 'skipped: set VLMX_PROGRAM to the built program to run it';

const cases = [
  {
    name: 'real devices are refused before any step',
    // No simulation, and no sound server that a real device could come from.
    env: ({ scratch }) => ({ VLMX_SIMULATE: undefined, PULSE_SERVER: `unix:${join(scratch, 'no-server')}` }),
    error: 'the backend is not simulated; refusing to run the self-test on real devices',
    passed: 0,
  },
  {
    name: 'a recordings folder that cannot be made fails the recording step',
    env: ({ scratch }) => {
      const file = join(scratch, 'not-a-folder');
      writeFileSync(file, '');
      return { VLMX_RECORDINGS_DIR: file };
    },
    error: 'start_recording gave no recording state',
    passed: 7,
  },
  {
    name: 'a configuration that has finished the setup guide fails the setup step',
    env: ({ config }) => {
      writeFileSync(join(config, 'app-prefs.json'), JSON.stringify({ setupCompleted: true }), { mode: 0o600 });
      return {};
    },
    error: 'a fresh config folder should not have completed the setup guide',
    passed: 14,
  },
  {
    name: 'a page that breaks the policy after loading fails the policy step',
    // Built beside the program: the page with a script that adds an inline script.
    program: () => join(dirname(program), 'vellumix_policy_fault_program'),
    error: 'CSP violations since startup: script-src-elem blocked inline',
    passed: 15,
  },
];

describe('the program self-test reports a broken step', { skip }, () => {
  for (const c of cases) {
    test(c.name, () => {
      const run = runProgramSelfTest(c.program?.() ?? program, { env: c.env });
      assert.equal(run.lines.length, 1, run.stderr);
      assert.equal(run.report.error, c.error, run.lines[0]);
      assert.equal(run.report.ok, false);
      assert.equal(run.report.steps.length, c.passed, run.lines[0]);
      assert.equal(run.status, 1);
    });
  }
});

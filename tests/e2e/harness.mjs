// What the browser tests share: a copy of the built programs and the page per run, the
// processes they start (launcher, console simulator), the simulator's command line, and
// Debian's Chromium.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const buildDir = process.env.HX_BUILD_DIR || path.join(repo, 'build', 'linux');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it gives something truthy; throws after `timeoutMs`, with the last answer.
export async function until(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  const shown = last instanceof Error ? last.message : JSON.stringify(last);
  throw new Error(`timed out waiting for ${what} (last: ${shown})`);
}

export function scratchDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `hx-e2e-${name}-`));
}

// A portable installation in a folder of its own: the launcher, the backend, the window module
// when it was built, the page and portable.txt, so settings, originals and the layout file stay
// in this folder. Its fakebin holds an xdg-open that opens nothing, so "--browser" never pops
// up a real browser here.
export function install() {
  const dir = scratchDir('install');
  for (const exe of ['corvane', 'hx_backend']) {
    fs.copyFileSync(path.join(buildDir, exe), path.join(dir, exe));
    fs.chmodSync(path.join(dir, exe), 0o755);
  }
  const webview = path.join(buildDir, 'libcorvane_webview.so');
  if (fs.existsSync(webview)) fs.copyFileSync(webview, path.join(dir, 'libcorvane_webview.so'));
  fs.cpSync(path.join(buildDir, 'app', 'web'), path.join(dir, 'app', 'web'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'portable.txt'), '');
  const bin = path.join(dir, 'fakebin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return dir;
}

// The test's environment without a display or a PINE slot of its own, with `runtimeDir` for the
// PINE socket, the installation's fakebin first on PATH, then `extra`.
export function baseEnv(runtimeDir, installDir, extra = {}) {
  const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.HX_PINE_SLOT;
  if (installDir) env.PATH = `${path.join(installDir, 'fakebin')}:${env.PATH}`;
  return { ...env, ...extra };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A child process with what it printed so far.
export class Proc {
  constructor(file, args, env, cwd) {
    this.out = '';
    this.err = '';
    this.child = spawn(file, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.out += d; });
    this.child.stderr.on('data', (d) => { this.err += d; });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  // Waits until standard output matches `re`; gives the match.
  async waitFor(re, timeoutMs = 15000) {
    return until(`${re} in output of ${this.child.spawnargs.join(' ')}:\n${this.out}${this.err}`,
      () => this.out.match(re), timeoutMs);
  }

  // Sends `signal` and waits for the end; { code, signal }. Throws (after SIGKILL) when the
  // process is still there after `timeoutMs`.
  async stop(signal = 'SIGINT', timeoutMs = 15000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill(signal);
    const timer = sleep(timeoutMs).then(() => 'timeout');
    const r = await Promise.race([this.exited, timer]);
    if (r === 'timeout') {
      this.child.kill('SIGKILL');
      throw new Error(`process did not end after ${signal}:\n${this.out}${this.err}`);
    }
    return r;
  }
}

// The installed launcher, started with `args` (by default the browser mode on a free port) and
// `extraEnv`; resolves once it serves, with its url and port.
export async function startLauncher(installDir, runtimeDir, args = null, extraEnv = {}) {
  const p = new Proc(path.join(installDir, 'corvane'),
    args || ['--browser', '--port', String(await freePort())],
    baseEnv(runtimeDir, installDir, extraEnv), installDir);
  const m = await p.waitFor(/ URL: (http:\/\/127\.0\.0\.1:(\d+))\n/);
  p.url = m[1];
  p.port = Number(m[2]);
  await p.waitFor(/Press Ctrl\+C to quit\./);
  return p;
}

// The console simulator of `release` on the default PINE slot in `runtimeDir`.
export async function startSim(runtimeDir, release) {
  const p = new Proc(path.join(buildDir, 'hx_sim'), ['--release', release], baseEnv(runtimeDir),
    runtimeDir);
  await p.waitFor(/\[\+\] hx_sim /);
  return p;
}

// One command on the simulator's standard input; its answer line ("ok ..." or "error ...").
export async function simAsk(sim, command) {
  const from = sim.out.length;
  sim.child.stdin.write(`${command}\n`);
  const answer = await until(`the answer to ${command}`, () => {
    const m = sim.out.slice(from).match(/^(ok|error)\b[^\n]*\n/m);
    return m && m[0];
  });
  return answer.trim();
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

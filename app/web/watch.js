// The Watch tab: a live top-down view of what the camera driver sees (her, the eye and look
// point with the boom between them, the walls near her, the nearest cut's eye, the aim state,
// the game's frame rate and whether the camera is timed to its frames) and the driver's console
// lines, both from the backend's event stream. "[!]" lines of the current run are also raised
// beside the Start button until the next Start. "Save a report" writes the current or last
// run's flight recording into the data folder and says where it went.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const STREAM = '/api/driver/events';
  const MAX_LINES = 400;
  const RECONNECT_MS = 1000;
  const HER_HEIGHT = 170;  // world units, for the side view
  const COLORS = {
    bg: '#0c0e12',
    grid: '#1b1f27',
    wall: '#6b7280',
    clamped: '#e5534b',
    prop: '#3b4150',
    her: '#ff3bd4',
    facing: '#ff9bea',
    eye: '#7fb4ff',
    look: '#4cc38a',
    boom: '#9aa1ad',
    cut: '#e0a340',
    aim: '#f2b652',
    text: '#9aa1ad',
  };
  const KIND_LABEL =
      {'*': '[*]', '+': '[+]', '!': '[!]', evt: '[evt]', HICCUP: 'HICCUP', dbg: '[dbg]'};
  const PREFIX = /^(\[\*\]|\[\+\]|\[!\]|\[evt\]|\[dbg\] HICCUP:|\[dbg\]|\[pine\])\s?/;

  const state = {
    view: null,
    lastSeq: 0,
    startSeq: null,  // lines after it belong to the run started from this page
    es: null,
    reconnect: 0,
    bounds: null,  // world rectangle the top-down view shows
    headingUp: false,
  };
  // What the canvas drew last, for anyone (tests included) who wants to know.
  const drawn = {
    frame: 0,
    live: false,
    player: null,
    facing: 0,
    playerPx: null,
    headingUp: false,
    streamOpen: false,
    lines: 0,
    gameHz: 0,
    frameLocked: false,
    timing: '',
  };
  window.hxView = drawn;

  // ---- stream --------------------------------------------------------------------------------

  function setStreamState(open) {
    drawn.streamOpen = open;
    const dot = $('watch-stream');
    if (dot) dot.dataset.open = open ? 'true' : 'false';
  }

  function connect() {
    clearTimeout(state.reconnect);
    state.reconnect = 0;
    if (state.es) state.es.close();
    // A fresh connection says where the page is; the browser's own retries send Last-Event-ID.
    const es = new EventSource(state.lastSeq ? `${STREAM}?last=${state.lastSeq}` : STREAM);
    state.es = es;
    es.onopen = () => setStreamState(true);
    es.addEventListener('hello', (e) => {
      // A backend started afresh numbers its lines from 1 again.
      const ring = JSON.parse(e.data);
      if (typeof ring.next === 'number' && ring.next <= state.lastSeq) state.lastSeq = 0;
    });
    es.addEventListener('log', (e) => onLine(JSON.parse(e.data)));
    es.addEventListener('view', (e) => {
      state.view = JSON.parse(e.data);
    });
    es.onerror = () => {
      setStreamState(false);
      // The browser retries a dropped stream itself; one it gave up on is opened again here.
      if (es.readyState === EventSource.CLOSED && state.es === es) {
        state.reconnect = setTimeout(connect, RECONNECT_MS);
      }
    };
  }

  // Closes the stream as a lost connection would, and opens it again a second later.
  function dropStream() {
    if (state.es) state.es.close();
    state.es = null;
    setStreamState(false);
    clearTimeout(state.reconnect);
    state.reconnect = setTimeout(connect, RECONNECT_MS);
  }

  // ---- log -----------------------------------------------------------------------------------

  function onLine(line) {
    if (!line || typeof line.seq !== 'number' || line.seq <= state.lastSeq) return;
    state.lastSeq = line.seq;
    const list = $('driver-log');
    const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    const item = document.createElement('li');
    item.className = 'log-line';
    item.dataset.kind = line.kind;
    item.dataset.seq = String(line.seq);
    const badge = document.createElement('span');
    badge.className = 'kind';
    badge.textContent = KIND_LABEL[line.kind] || '';
    const body = document.createElement('span');
    body.className = 'text';
    body.textContent = line.kind ? line.text.replace(PREFIX, '') : line.text;
    item.append(badge, body);
    list.append(item);
    while (list.children.length > MAX_LINES) list.firstElementChild.remove();
    drawn.lines = list.children.length;
    if (stick) list.scrollTop = list.scrollHeight;
    if (line.kind === '!' && state.startSeq !== null && line.seq > state.startSeq) raise(line);
  }

  // A warning beside Start; its indented continuation lines join it.
  function raise(line) {
    const box = $('driver-warnings');
    const last = box.lastElementChild;
    if (/^ {4}/.test(line.text) && last) {
      last.textContent += ` ${line.text.trim()}`;
    } else {
      const p = document.createElement('p');
      p.className = 'warning';
      p.textContent = line.text.replace(/^\[!\]\s*/, '');
      box.append(p);
    }
    box.hidden = false;
  }

  function onStartClick() {
    // A click on a stopped camera is a Start: its warnings replace the last run's.
    if ($('start-stop').dataset.state !== 'stopped') return;
    state.startSeq = state.lastSeq;
    const box = $('driver-warnings');
    box.replaceChildren();
    box.hidden = true;
  }

  // ---- report --------------------------------------------------------------------------------

  async function saveReport() {
    const button = $('save-report');
    const note = $('report-note');
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    note.textContent = 'Saving a report...';
    delete note.dataset.ok;
    let data;
    try {
      const res = await fetch('/api/report', {
        method: 'POST', cache: 'no-store', headers: {'Content-Type': 'application/json'}, body: '{}',
      });
      try {
        data = await res.json();
      } catch (e) {
        data = {ok: false, error: `unexpected answer (HTTP ${res.status})`};
      }
    } catch (e) {
      data = {ok: false, error: 'backend not reachable'};
    }
    const saved = data && data.ok === true && typeof data.path === 'string';
    note.dataset.ok = saved ? 'true' : 'false';
    note.textContent = saved ? `Report saved to ${data.path}` :
                               `Report not saved: ${(data && data.error) || 'no reason given'}`;
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }

  // ---- drawing -------------------------------------------------------------------------------

  // The game's frame rate and whether the camera is timed to its frames (a backend that does
  // not say shows neither).
  function timing(v) {
    if (typeof v.game_hz !== 'number') return '';
    const lock = v.frame_locked ? 'camera locked to its frames' : 'camera on its own clock';
    // No rate: the game's frames are not advancing, or not measured yet.
    return v.game_hz > 0 ? `game ${v.game_hz.toFixed(1)} Hz \u00b7 ${lock}` : lock;
  }

  function points(v) {
    const out = [v.player, v.eye, v.look];
    if (v.cut) out.push(v.cut.eye);
    for (const w of v.walls) out.push([w[0], 0, w[1]], [w[2], 0, w[3]]);
    return out;
  }

  // Rotation that turns her facing to the top of the view (heading-up), or none.
  function rotation(v) {
    if (!state.headingUp) return {c: 1, s: 0};
    const a = (v.facing * Math.PI) / 180;
    return {c: Math.cos(a), s: Math.sin(a)};
  }

  // World (x, z) turned about her.
  function turn(v, r, x, z) {
    const dx = x - v.player[0];
    const dz = z - v.player[2];
    return [v.player[0] + dx * r.c - dz * r.s, v.player[2] + dx * r.s + dz * r.c];
  }

  // The shown rectangle stays put while everything fits it and fills a fair part of it, so
  // the picture does not swim; otherwise it is fitted again.
  function fit(v, r, aspect) {
    let minX = Infinity;
    let maxX = -Infinity;
    let minZ = Infinity;
    let maxZ = -Infinity;
    for (const p of points(v)) {
      const [x, z] = turn(v, r, p[0], p[2]);
      minX = Math.min(minX, x);
      maxX = Math.max(maxX, x);
      minZ = Math.min(minZ, z);
      maxZ = Math.max(maxZ, z);
    }
    const b = state.bounds;
    const inside = b && minX >= b.minX && maxX <= b.maxX && minZ >= b.minZ && maxZ <= b.maxZ;
    const filled = b &&
        ((maxX - minX) >= 0.35 * (b.maxX - b.minX) || (maxZ - minZ) >= 0.35 * (b.maxZ - b.minZ));
    if (inside && filled && b.headingUp === state.headingUp && !state.headingUp) return b;
    let w = Math.max(maxX - minX, 200);
    let h = Math.max(maxZ - minZ, 200);
    let cx = (minX + maxX) / 2;
    let cz = (minZ + maxZ) / 2;
    if (state.headingUp) {
      // Centred on her, so she stays put and the room turns about her.
      w = 2 * Math.max(Math.abs(minX - v.player[0]), Math.abs(maxX - v.player[0]), 100);
      h = 2 * Math.max(Math.abs(minZ - v.player[2]), Math.abs(maxZ - v.player[2]), 100);
      cx = v.player[0];
      cz = v.player[2];
    }
    w *= 1.3;
    h *= 1.3;
    if (w / h < aspect)
      w = h * aspect;
    else
      h = w / aspect;
    state.bounds = {
      minX: cx - w / 2,
      maxX: cx + w / 2,
      minZ: cz - h / 2,
      maxZ: cz + h / 2,
      headingUp: state.headingUp
    };
    return state.bounds;
  }

  function drawTopDown(ctx, v, W, H) {
    const r = rotation(v);
    const b = fit(v, r, W / H);
    const s = W / (b.maxX - b.minX);
    // +x to the right and +z up.
    const at = (x, z) => {
      const [tx, tz] = turn(v, r, x, z);
      return [(tx - b.minX) * s, (b.maxZ - tz) * s];
    };
    const line = (a, c, color, width) => {
      ctx.strokeStyle = color;
      ctx.lineWidth = width;
      ctx.beginPath();
      ctx.moveTo(a[0], a[1]);
      ctx.lineTo(c[0], c[1]);
      ctx.stroke();
    };
    const dot = (p, radius, color) => {
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(p[0], p[1], radius, 0, 2 * Math.PI);
      ctx.fill();
    };
    for (const w of v.walls) {
      const color = w[4] ? COLORS.clamped : (w[5] ? COLORS.prop : COLORS.wall);
      line(at(w[0], w[1]), at(w[2], w[3]), color, w[4] ? 3 : 2);
    }
    const her = at(v.player[0], v.player[2]);
    const eye = at(v.eye[0], v.eye[2]);
    const look = at(v.look[0], v.look[2]);
    if (v.cut) {
      const c = at(v.cut.eye[0], v.cut.eye[2]);
      ctx.strokeStyle = COLORS.cut;
      ctx.lineWidth = v.cut.pinned ? 2 : 1;
      ctx.strokeRect(c[0] - 5, c[1] - 5, 10, 10);
    }
    line(look, eye, COLORS.boom, 1.5);
    dot(look, 3.5, COLORS.look);
    dot(eye, 4.5, v.aim.aiming ? COLORS.aim : COLORS.eye);
    // Her facing as a short stroke, then her on top of everything.
    const a = (v.facing * Math.PI) / 180;
    const ahead = at(v.player[0] + Math.sin(a) * 60, v.player[2] + Math.cos(a) * 60);
    const dx = ahead[0] - her[0];
    const dy = ahead[1] - her[1];
    const len = Math.hypot(dx, dy) || 1;
    line(her, [her[0] + (dx / len) * 16, her[1] + (dy / len) * 16], COLORS.facing, 2);
    dot(her, 6, COLORS.her);
    return her;
  }

  // The boom from the side: distance from her along the boom, and height.
  function drawSide(ctx, v, X, W, H) {
    const dir = [v.eye[0] - v.player[0], v.eye[2] - v.player[2]];
    const len = Math.hypot(dir[0], dir[1]) || 1;
    const along = (p) => ((p[0] - v.player[0]) * dir[0] + (p[2] - v.player[2]) * dir[1]) / len;
    const ds = [0, along(v.eye), along(v.look)];
    const ys = [v.player[1], v.player[1] + HER_HEIGHT, v.eye[1], v.look[1]];
    const d0 = Math.min(...ds) - 40;
    const d1 = Math.max(...ds) + 40;
    const y0 = Math.min(...ys) - 40;
    const y1 = Math.max(...ys) + 40;
    const s = Math.min((W - 12) / (d1 - d0), (H - 24) / (y1 - y0));
    const at = (d, y) => [X + 6 + (d - d0) * s, H - 12 - (y - y0) * s];
    ctx.strokeStyle = COLORS.grid;
    ctx.lineWidth = 1;
    ctx.beginPath();
    const g = at(d0, v.player[1]);
    ctx.moveTo(X + 2, g[1]);
    ctx.lineTo(X + W - 2, g[1]);
    ctx.stroke();
    const feet = at(0, v.player[1]);
    const head = at(0, v.player[1] + HER_HEIGHT);
    ctx.strokeStyle = COLORS.facing;
    ctx.lineWidth = 3;
    ctx.beginPath();
    ctx.moveTo(feet[0], feet[1]);
    ctx.lineTo(head[0], head[1]);
    ctx.stroke();
    const eye = at(along(v.eye), v.eye[1]);
    const look = at(along(v.look), v.look[1]);
    ctx.strokeStyle = COLORS.boom;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(look[0], look[1]);
    ctx.lineTo(eye[0], eye[1]);
    ctx.stroke();
    ctx.fillStyle = COLORS.look;
    ctx.fillRect(look[0] - 3, look[1] - 3, 6, 6);
    ctx.fillStyle = COLORS.eye;
    ctx.fillRect(eye[0] - 4, eye[1] - 4, 8, 8);
  }

  function draw() {
    const canvas = $('watch-canvas');
    const dpr = window.devicePixelRatio || 1;
    const W = canvas.clientWidth;
    const H = canvas.clientHeight;
    if (W > 0 && H > 0) {
      if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
        canvas.width = Math.round(W * dpr);
        canvas.height = Math.round(H * dpr);
      }
      const ctx = canvas.getContext('2d');
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.fillStyle = COLORS.bg;
      ctx.fillRect(0, 0, W, H);
      const v = state.view;
      const topW = Math.round(W * 0.7);
      if (v && v.live) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(0, 0, topW, H);
        ctx.clip();
        const her = drawTopDown(ctx, v, topW, H);
        ctx.restore();
        ctx.strokeStyle = COLORS.grid;
        ctx.beginPath();
        ctx.moveTo(topW + 0.5, 0);
        ctx.lineTo(topW + 0.5, H);
        ctx.stroke();
        drawSide(ctx, v, topW, W - topW, H);
        ctx.fillStyle = COLORS.text;
        ctx.font = '11px system-ui, sans-serif';
        const aim = v.aim.aiming ? `aiming ${Math.round(v.aim.amount * 100)}%` : 'not aiming';
        ctx.fillText(`${state.headingUp ? 'heading up' : 'north up'} \u00b7 ${aim}`, 6, H - 6);
        const frames = timing(v);
        if (frames) ctx.fillText(frames, 6, H - 20);
        Object.assign(drawn, {
          frame: v.frame,
          live: true,
          player: {x: v.player[0], y: v.player[1], z: v.player[2]},
          facing: v.facing,
          playerPx: {x: her[0], y: her[1]},
          headingUp: state.headingUp,
          gameHz: typeof v.game_hz === 'number' ? v.game_hz : 0,
          frameLocked: v.frame_locked === true,
          timing: frames,
        });
      } else {
        ctx.fillStyle = COLORS.text;
        ctx.font = '12px system-ui, sans-serif';
        ctx.fillText(
            v ? 'No level loaded - the camera waits for one.' : 'Camera not running.', 10, 20);
        Object.assign(drawn, {frame: v ? v.frame : 0, live: false, playerPx: null});
      }
    }
    requestAnimationFrame(draw);
  }

  function setHeadingUp(on) {
    state.headingUp = on;
    state.bounds = null;
    const button = $('watch-orient');
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.textContent = on ? 'Heading up' : 'North up';
  }

  function init() {
    $('start-stop').addEventListener('click', onStartClick, true);
    $('watch-orient').addEventListener('click', () => setHeadingUp(!state.headingUp));
    $('save-report').addEventListener('click', saveReport);
    window.hxWatch = {dropStream, setHeadingUp};
    connect();
    requestAnimationFrame(draw);
  }

  init();
})();

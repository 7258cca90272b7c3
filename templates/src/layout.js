// Layout rules of the page: which tracks are shown, the effective layout for a layout name (a screen
// share turns "grid" into the focus layout), the theme, and the DOM for grid, focus and
// single-speaker views. Video and audio elements are kept per track and moved between renders, so a
// re-render never restarts playback.
const VIDEO_SOURCES = new Set(['CAMERA', 'SCREEN_SHARE', 'UNKNOWN']);
const AUDIO_SOURCES = new Set(['MICROPHONE', 'SCREEN_SHARE_AUDIO', 'UNKNOWN']);
const MIN_TILE_WIDTH = 240;
const MIN_TILE_HEIGHT = 135;
const CAROUSEL_SIZE = 3;

export function themeOf(layout) {
  return layout.endsWith('-light') ? 'light' : 'dark';
}

export function hasScreenShare(room) {
  for (const p of room.participants.values()) {
    for (const pub of p.publications.values()) {
      if (pub.track && pub.kind === 'video' && pub.source === 'SCREEN_SHARE') return true;
    }
  }
  return false;
}

export function effectiveLayout(layout, screenShare) {
  if (screenShare && layout.startsWith('grid')) return 'speaker' + layout.slice('grid'.length);
  return layout;
}

export function layoutKind(layout) {
  if (layout.startsWith('speaker')) return 'focus';
  if (layout.startsWith('single-speaker')) return 'single';
  return 'grid';
}

// Subscribed remote tracks of one kind, screen shares first, then by participant join time.
export function shownPublications(room, kind) {
  const sources = kind === 'video' ? VIDEO_SOURCES : AUDIO_SOURCES;
  const out = [];
  for (const p of room.participants.values()) {
    for (const pub of p.publications.values()) {
      if (pub.track && pub.kind === kind && sources.has(pub.source)) out.push(pub);
    }
  }
  const rank = (pub) => (pub.source === 'SCREEN_SHARE' ? 0 : 1);
  out.sort((a, b) => rank(a) - rank(b) ||
    (a.participant.info.joinedAt || 0) - (b.participant.info.joinedAt || 0) ||
    a.participant.identity.localeCompare(b.participant.identity) || a.sid.localeCompare(b.sid));
  return out;
}

export class Renderer {
  constructor(container) {
    this.container = container;
    this.media = new Map();  // publication SID -> element
    this.audioBox = document.createElement('div');
    this.audioBox.className = 'audio';
    this.audioBox.style.display = 'none';
  }

  mediaFor(pub) {
    let el = this.media.get(pub.sid);
    if (!el || el.srcObject !== pub.stream) {
      el = document.createElement(pub.kind);
      el.autoplay = true;
      el.playsInline = true;
      if (pub.kind === 'video') el.muted = true;  // sound comes from the audio elements
      el.srcObject = pub.stream;
      el.dataset.track = pub.sid;
      this.media.set(pub.sid, el);
    }
    return el;
  }

  tile(pub) {
    const tile = document.createElement('div');
    tile.className = 'lk-participant-tile';
    if (pub.source === 'SCREEN_SHARE') tile.classList.add('screen-share');
    tile.appendChild(this.mediaFor(pub));
    const name = document.createElement('div');
    name.className = 'lk-participant-name';
    name.textContent = pub.participant.identity + (pub.muted ? ' (muted)' : '');
    tile.appendChild(name);
    return tile;
  }

  render(room, layout) {
    const connected = room.state === 'connected' || room.state === 'reconnecting';
    const roomContainer = document.createElement('div');
    roomContainer.className = `roomContainer ${themeOf(layout)}`;
    const videos = connected ? shownPublications(room, 'video') : [];
    const audios = connected ? shownPublications(room, 'audio') : [];
    const kind = layoutKind(effectiveLayout(layout, hasScreenShare(room)));
    roomContainer.dataset.layout = kind;
    if (connected && videos.length > 0) {
      if (kind === 'grid') roomContainer.appendChild(this.grid(videos));
      else if (kind === 'single' || videos.length === 1) roomContainer.appendChild(this.single(videos[0]));
      else roomContainer.appendChild(this.focus(videos));
    }
    this.audioBox.replaceChildren(...audios.map((pub) => this.mediaFor(pub)));
    roomContainer.appendChild(this.audioBox);
    this.container.replaceChildren(roomContainer);
    const live = new Set([...videos, ...audios].map((p) => p.sid));
    for (const sid of [...this.media.keys()]) if (!live.has(sid)) this.media.delete(sid);
  }

  grid(videos) {
    const el = document.createElement('div');
    el.className = 'lk-grid-layout';
    const width = window.innerWidth || 1280, height = window.innerHeight || 720;
    const perPage = Math.max(1, Math.floor(width / MIN_TILE_WIDTH) * Math.floor(height / MIN_TILE_HEIGHT));
    const page = videos.slice(0, perPage);  // further pages are not shown: the recording shows page one
    const cols = Math.ceil(Math.sqrt(page.length));
    const rows = Math.ceil(page.length / cols);
    el.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
    el.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
    el.dataset.pages = String(Math.ceil(videos.length / perPage));
    for (const pub of page) el.appendChild(this.tile(pub));
    return el;
  }

  focus(videos) {
    const el = document.createElement('div');
    el.className = 'lk-focus-layout';
    const carousel = document.createElement('div');
    carousel.className = 'lk-carousel';
    for (const pub of videos.slice(1, 1 + CAROUSEL_SIZE)) carousel.appendChild(this.tile(pub));
    const main = document.createElement('div');
    main.className = 'lk-focus';
    main.appendChild(this.tile(videos[0]));
    el.appendChild(carousel);
    el.appendChild(main);
    return el;
  }

  single(pub) {
    const el = document.createElement('div');
    el.className = 'lk-single-layout';
    el.appendChild(this.tile(pub));
    return el;
  }
}

// Entry of the layout page: reads url, token and layout from the address, joins the room, renders
// the chosen layout and tells the recorder on the console when recording starts and ends.
import { Room } from './room_client.js';
import { Renderer } from './layout.js';

const START = 'START_RECORDING';
const END = 'END_RECORDING';

function showError(container, text) {
  const el = document.createElement('div');
  el.className = 'error';
  el.textContent = text;
  container.replaceChildren(el);
}

function main() {
  const root = document.getElementById('root');
  if (!root) throw new Error('Failed to find the root element');
  const container = document.createElement('div');
  container.className = 'container';
  root.replaceChildren(container);

  const params = new URLSearchParams(window.location.search);
  const url = params.get('url');
  const token = params.get('token');
  let layout = params.get('layout') || '';
  if (!url || !token) {
    showError(container, 'missing required params url and token');
    return;
  }

  const room = new Room();
  const renderer = new Renderer(container);
  let started = false;
  let ended = false;
  let metadataLayout = null;
  const render = () => renderer.render(room, layout);
  const start = () => {
    if (started) return;
    started = true;
    console.log(START);
  };
  const takeMetadata = (text) => {
    if (!text) return;
    try {
      const md = JSON.parse(text);
      if (md && typeof md.layout === 'string' && md.layout !== metadataLayout) {
        metadataLayout = md.layout;
        layout = md.layout;
        render();
      }
    } catch (e) {
      // metadata that is not JSON carries no layout
    }
  };

  room.addEventListener('changed', render);
  room.addEventListener('metadata', (ev) => takeMetadata(ev.detail));
  room.addEventListener('trackSubscribed', start);
  room.addEventListener('disconnected', () => {
    if (ended) return;
    ended = true;
    console.log(END);
  });
  window.addEventListener('resize', render);

  room.connect(url, token).then(() => {
    takeMetadata(room.local && room.local.metadata);
    for (const p of room.participants.values()) {
      if (p.publications.size > 0) start();
    }
    render();
  }).catch((e) => showError(container, e.message || String(e)));
}

main();

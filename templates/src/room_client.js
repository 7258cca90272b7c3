// Browser-side room client: the media server's signalling over a WebSocket (protobuf messages from
// the bundled descriptor), one subscriber RTCPeerConnection that the server offers, participants and
// their publications, and a resume after a dropped signalling connection. The page only receives.
// Remote tracks are matched by their stream id "participantSID|trackSID"; a track whose participant
// is not known yet waits until that participant appears.
import protobuf from 'protobufjs/light.js';
import schema from 'rtc-schema';

const root = protobuf.Root.fromJSON(schema);
const SignalRequest = root.lookupType('orvanta.SignalRequest');
const SignalResponse = root.lookupType('orvanta.SignalResponse');
const toObjectOptions = { enums: String, longs: Number, defaults: true, arrays: true, oneofs: true };

const PROTOCOL_VERSION = 12;
const CLIENT_VERSION = '2.1.1';
const MAX_RESUME_ATTEMPTS = 5;

function rtcAddress(url, token, reconnect) {
  let base = url.startsWith('http') ? 'ws' + url.slice(4) : url;
  base = base.replace(/\/+$/, '');
  const q = new URLSearchParams({
    access_token: token,
    protocol: String(PROTOCOL_VERSION),
    version: CLIENT_VERSION,
    auto_subscribe: '1',
    sdk: 'tolvar-js',
    os: 'browser',
  });
  if (reconnect) q.set('reconnect', '1');
  return `${base}/rtc?${q.toString()}`;
}

// Explains a refused connection the way the server's validation endpoint does.
async function validationError(address) {
  const url = address.replace(/^ws/, 'http').replace('/rtc?', '/rtc/validate?');
  try {
    const res = await fetch(url);
    const body = await res.text();
    switch (res.status) {
      case 200: return new Error('could not establish signal connection');
      case 401: return new Error(`unauthorized: ${body}`);
      case 404: return new Error(`not found: ${body}`);
      case 503: return new Error(`unavailable: ${body}`);
      default: return new Error(body || `signal connection failed (${res.status})`);
    }
  } catch (e) {
    return new Error('could not dial signal connection');
  }
}

export class Publication {
  constructor(info, participant) {
    this.sid = info.sid;
    this.participant = participant;
    this.info = info;
    this.track = null;  // MediaStreamTrack once subscribed
    this.stream = null;
  }
  get kind() { return this.info.type === 'VIDEO' ? 'video' : 'audio'; }
  get source() { return this.info.source; }
  get muted() { return this.info.muted; }
}

export class Participant {
  constructor(info) {
    this.sid = info.sid;
    this.identity = info.identity;
    this.info = info;
    this.publications = new Map();
  }
}

export class Room extends EventTarget {
  constructor() {
    super();
    this.participants = new Map();  // by SID
    this.local = null;
    this.state = 'disconnected';
    this.ws = null;
    this.pc = null;
    this.deferred = new Map();  // participant SID -> [{track, stream}]
    this.closing = false;
    this.chain = Promise.resolve();
  }

  emit(type, detail) { this.dispatchEvent(new CustomEvent(type, { detail })); }

  async connect(url, token) {
    this.url = url;
    this.token = token;
    this.state = 'connecting';
    const join = await this.openSignal(false);
    if (join.message !== 'join') throw new Error(`unexpected response: ${join.message}`);
    this.applyJoin(join.join);
    this.state = 'connected';
    this.emit('connected');
  }

  // Opens the signalling socket and resolves with its first response.
  openSignal(reconnect) {
    const address = rtcAddress(this.url, this.token, reconnect);
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(address);
      ws.binaryType = 'arraybuffer';
      let first = true;
      ws.onmessage = (ev) => {
        const msg = this.decode(ev.data);
        if (!msg) return;
        if (first) {
          first = false;
          this.ws = ws;
          resolve(msg);
          return;
        }
        // One message at a time: a candidate must not overtake the offer it belongs to.
        if (ws === this.ws) this.chain = this.chain.then(() => this.onMessage(msg)).catch((e) => console.warn(`signal message failed: ${e && e.message}`));
      };
      ws.onclose = () => {
        if (first) {
          first = false;
          validationError(address).then(reject);
          return;
        }
        if (ws === this.ws) this.onSignalLost();
      };
    });
  }

  decode(data) {
    try {
      if (typeof data === 'string') return SignalResponse.toObject(SignalResponse.fromObject(JSON.parse(data)), toObjectOptions);
      return SignalResponse.toObject(SignalResponse.decode(new Uint8Array(data)), toObjectOptions);
    } catch (e) {
      console.warn(`could not decode signal response: ${e && e.message}`);
      return null;
    }
  }

  send(request) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(SignalRequest.encode(SignalRequest.fromObject(request)).finish());
  }

  applyJoin(join) {
    this.roomInfo = join.room;
    this.local = join.participant;
    this.createPeerConnection(join.iceServers || [], join.clientConfiguration);
    for (const info of join.otherParticipants) this.updateParticipant(info);
  }

  createPeerConnection(iceServers, clientConfiguration) {
    if (this.pc) this.pc.close();
    const config = {
      iceServers: iceServers.map((s) => ({ urls: s.urls, username: s.username, credential: s.credential })),
    };
    if (clientConfiguration && clientConfiguration.forceRelay === 'ENABLED') config.iceTransportPolicy = 'relay';
    const pc = new RTCPeerConnection(config);
    pc.onicecandidate = (ev) => {
      if (!ev.candidate) return;
      this.send({ trickle: { candidateInit: JSON.stringify(ev.candidate.toJSON()), target: 'SUBSCRIBER' } });
    };
    // Candidates can arrive before (or while) the offer they belong to is applied; the browser refuses
    // them then, so they wait here until the remote description is set.
    pc.pendingCandidates = [];
    pc.ontrack = (ev) => this.onTrack(ev.track, ev.streams[0]);
    pc.onconnectionstatechange = () => {
      if (pc === this.pc && pc.connectionState === 'failed') this.onSignalLost();
    };
    this.pc = pc;
  }

  async addCandidate(pc, candidate) {
    try {
      await pc.addIceCandidate(candidate);
    } catch (e) {
      console.warn(`could not add ICE candidate: ${e && e.message}`);
    }
  }

  async onMessage(msg) {
    switch (msg.message) {
      case 'offer': {
        const pc = this.pc;
        await pc.setRemoteDescription({ type: 'offer', sdp: msg.offer.sdp });
        const pending = pc.pendingCandidates;
        pc.pendingCandidates = [];
        for (const candidate of pending) await this.addCandidate(pc, candidate);
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        this.send({ answer: { type: 'answer', sdp: answer.sdp } });
        break;
      }
      case 'trickle': {
        if (msg.trickle.target !== 'SUBSCRIBER') break;
        const pc = this.pc;
        const candidate = JSON.parse(msg.trickle.candidateInit);
        if (!pc.remoteDescription) pc.pendingCandidates.push(candidate);
        else await this.addCandidate(pc, candidate);
        break;
      }
      case 'update':
        for (const info of msg.update.participants) this.updateParticipant(info);
        break;
      case 'leave':
        if (msg.leave.canReconnect) this.rejoin();
        else this.end();
        break;
      case 'refreshToken':
        this.token = msg.refreshToken;
        break;
      case 'roomUpdate':
        this.roomInfo = msg.roomUpdate.room;
        break;
      default:
        break;
    }
  }

  updateParticipant(info) {
    if (this.local && (info.sid === this.local.sid || info.identity === this.local.identity)) {
      const changed = info.metadata !== this.local.metadata;
      this.local = info;
      if (changed) this.emit('metadata', info.metadata);
      return;
    }
    let p = this.participants.get(info.sid);
    if (info.state === 'DISCONNECTED') {
      // Only the session it names has left: someone who rejoined under the same identity has a new
      // SID by now and stays when the earlier session's departure comes late.
      if (p) this.removeParticipant(p);
      return;
    }
    if (!p) {
      for (const other of this.participants.values()) {
        if (other.identity === info.identity) p = other;
      }
      if (p && p.sid !== info.sid) {
        this.participants.delete(p.sid);
        p.sid = info.sid;
        this.participants.set(p.sid, p);
      }
    }
    const created = !p;
    if (!p) {
      p = new Participant(info);
      this.participants.set(info.sid, p);
    }
    p.info = info;
    const listed = new Set();
    for (const t of info.tracks) {
      listed.add(t.sid);
      const pub = p.publications.get(t.sid);
      if (pub) pub.info = t;
      else p.publications.set(t.sid, new Publication(t, p));
    }
    for (const sid of [...p.publications.keys()]) {
      if (!listed.has(sid)) p.publications.delete(sid);
    }
    if (created) this.emit('participantConnected', p);
    this.emit('changed');
    const waiting = this.deferred.get(info.sid);
    if (waiting) {
      this.deferred.delete(info.sid);
      for (const w of waiting) this.onTrack(w.track, w.stream);
    }
  }

  removeParticipant(p) {
    this.participants.delete(p.sid);
    this.emit('participantDisconnected', p);
    this.emit('changed');
  }

  onTrack(track, stream) {
    const id = stream ? stream.id : '';
    const bar = id.indexOf('|');
    const participantSid = bar >= 0 ? id.slice(0, bar) : id;
    const second = bar >= 0 ? id.slice(bar + 1) : '';
    const trackSid = second.startsWith('TR_') ? second : track.id;
    const p = this.participants.get(participantSid);
    if (!p) {
      if (!this.deferred.has(participantSid)) this.deferred.set(participantSid, []);
      this.deferred.get(participantSid).push({ track, stream });
      return;
    }
    const attach = (attempt) => {
      const pub = p.publications.get(trackSid);
      if (pub) {
        pub.track = track;
        pub.stream = stream || new MediaStream([track]);
        track.addEventListener('ended', () => this.emit('changed'));
        this.emit('trackSubscribed', pub);
        this.emit('changed');
      } else if (attempt < 100) {
        setTimeout(() => attach(attempt + 1), 50);
      }
    };
    attach(0);
  }

  // The signalling connection broke: resume on the same peer connection, else give up.
  async onSignalLost() {
    if (this.closing || this.state !== 'connected') return;
    this.state = 'reconnecting';
    for (let attempt = 0; attempt < MAX_RESUME_ATTEMPTS && !this.closing; attempt++) {
      await new Promise((r) => setTimeout(r, attempt * attempt * 300));
      try {
        const first = await this.openSignal(true);
        if (first.message === 'leave') {
          if (first.leave.canReconnect) return this.rejoin();
          return this.end();
        }
        if (first.message !== 'reconnect') this.chain = this.chain.then(() => this.onMessage(first));
        this.state = 'connected';
        return;
      } catch (e) {
        console.warn('resume failed', e.message);
      }
    }
    this.end();
  }

  // A full rejoin: new signalling connection, new peer connection, fresh participant list.
  async rejoin() {
    if (this.closing) return;
    this.state = 'reconnecting';
    if (this.ws) {
      const old = this.ws;
      this.ws = null;
      old.close();
    }
    this.participants.clear();
    this.emit('changed');
    try {
      const join = await this.openSignal(false);
      if (join.message !== 'join') throw new Error(`unexpected response: ${join.message}`);
      this.applyJoin(join.join);
      this.state = 'connected';
      this.emit('changed');
    } catch (e) {
      this.end();
    }
  }

  end() {
    if (this.closing) return;
    this.closing = true;
    this.state = 'disconnected';
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.close();
    }
    if (this.pc) this.pc.close();
    this.emit('disconnected');
    this.emit('changed');
  }

  disconnect() {
    this.send({ leave: {} });
    this.end();
  }
}

// Linking bins: the element chain inside a bin, and ghost-pad pairs between sibling bins. Pads
// are chosen by pad functions when a bin has them, else by matching pad templates: first by caps
// name or media kind, then by "accepts anything". A sink bin added while media flows is started on
// a task of the pipeline's runner and linked once it plays; until then its branch drops buffers, so the shared
// upstream thread (a tee feeding other outputs) never waits for it.
#include <atomic>

#include <fmt/format.h>

#include "gstreamer/bin.h"
#include "gstreamer/bin_access.h"
#include "types/tolvar_errors.h"
#include "logging/logger.h"

namespace tolvar::gstreamer {

struct Bin::PadTemplate {
  ElementPtr element;
  GstPadTemplate* templ = nullptr;  // owned by the element class, lives as long as the process
  std::vector<std::string> caps_names;
  std::vector<std::string> data_types;

  PadPtr toPad() const {
    const char* name = GST_PAD_TEMPLATE_NAME_TEMPLATE(templ);
    if (GST_PAD_TEMPLATE_PRESENCE(templ) != GST_PAD_ALWAYS)
      return PadPtr::Adopt(gst_element_request_pad_simple(element.get(), name));
    return PadPtr::Adopt(gst_element_get_static_pad(element.get(), name));
  }
  bool hasType(std::string_view t) const {
    for (const auto& d : data_types)
      if (d == t) return true;
    return false;
  }
};

namespace {

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + sep.size();
  }
  return out;
}

// Caps names ("video/x-raw") and media kinds ("video") of a caps text.
void describeCaps(const std::string& text, std::string_view sep, std::vector<std::string>* names,
                  std::vector<std::string>* types) {
  for (const auto& structure : split(text, sep)) {
    std::string name = trim(structure.substr(0, structure.find(',')));
    if (name.empty()) continue;
    names->push_back(name);
    types->push_back(name.substr(0, name.find('/')));
  }
}

std::string linkReturnName(GstPadLinkReturn r) { return gst_pad_link_get_name(r); }

std::string joinTemplates(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return "[" + out + "]";
}

GstState currentState(GstElement* e) {
  GST_OBJECT_LOCK(e);
  GstState s = GST_STATE(e);
  GST_OBJECT_UNLOCK(e);
  return s;
}

// Deferred link of a source bin added to a running graph.
struct SourceLinkProbe {
  PadPtr src;
  PadPtr sink;
  std::string src_name;
  std::string sink_name;
  std::atomic<bool> done{false};
};

// Streaming thread of the new source bin, on its first data item (pad blocked): links the ghost
// pad pair and removes itself; the item then flows into the running graph.
GstPadProbeReturn linkOnFirstData(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* p = static_cast<SourceLinkProbe*>(data);
  if (p->done.exchange(true)) return GST_PAD_PROBE_REMOVE;
  GstPadLinkReturn r = gst_pad_link(p->src.get(), p->sink.get());
  if (r != GST_PAD_LINK_OK)
    logging::Errorw("failed to link", ErrPadLinkFailed(p->src_name, p->sink_name, linkReturnName(r)));
  return GST_PAD_PROBE_REMOVE;
}
void deleteSourceLinkProbe(gpointer data) { delete static_cast<SourceLinkProbe*>(data); }

// Start of a sink bin added to a running graph. Shared by the probe and the start task.
struct SinkStartProbe {
  PadPtr src;
  PadPtr sink;
  std::shared_ptr<Bin> sink_bin;
  std::string src_name;
  std::atomic<bool> started{false};
  std::atomic<bool> linked{false};
};

// Pipeline task: plays the new sink bin within the state-change limit, then links
// it; the probe stops dropping once linked.
void startSinkBin(std::shared_ptr<SinkStartProbe> p, gulong probe_id) {
  Status st = p->sink_bin->SetState(GST_STATE_PLAYING);
  if (!st.ok()) {
    p->sink_bin->OnError(ErrGstPipelineError(st.error().text()));
    return;  // the probe stays and keeps the branch silent
  }
  GstPadLinkReturn r = gst_pad_link(p->src.get(), p->sink.get());
  if (r != GST_PAD_LINK_OK) {
    logging::Errorw("failed to link", ErrPadLinkFailed(p->src_name, p->sink_bin->Name(), linkReturnName(r)));
    return;
  }
  p->linked = true;
  gst_pad_remove_probe(p->src.get(), probe_id);
}

// Upstream streaming thread (for a tee, the thread that feeds every output): on the first buffer
// it hands the start to a task; buffers are dropped until the new bin is linked. Never blocks.
GstPadProbeReturn startSinkOnFirstBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<SinkStartProbe>*>(data);
  auto p = *holder;
  if (p->linked) return GST_PAD_PROBE_REMOVE;
  if (!p->started.exchange(true)) {
    const gulong probe_id = info->id;
    if (!BinAccess::Shared(*p->sink_bin).Spawn("gst-sink-start", [p, probe_id] { startSinkBin(p, probe_id); }))
      p->sink_bin->OnError(ErrGstPipelineError(fmt::format("failed to change state to {}", "PLAYING")));
  }
  return GST_PAD_PROBE_DROP;
}
void deleteSinkStartProbe(gpointer data) { delete static_cast<std::shared_ptr<SinkStartProbe>*>(data); }

}  // namespace

// Bins without elements of their own only group children: their peers are the children that hold
// elements, found on the side `dir` names (sources or sinks).
std::vector<std::shared_ptr<Bin>> Bin::getPeers(const std::vector<std::shared_ptr<Bin>>& list, Direction dir) {
  std::vector<std::shared_ptr<Bin>> out;
  for (const auto& b : list) {
    std::vector<std::shared_ptr<Bin>> inner;
    {
      std::scoped_lock lock(b->mu_);
      if (!b->elements_.empty()) {
        out.push_back(b);
        continue;
      }
      inner = dir == Direction::kSource ? b->srcs_ : b->sinks_;
    }
    for (auto& x : getPeers(inner, dir)) out.push_back(x);
  }
  return out;
}

Status Bin::link() {
  std::scoped_lock lock(mu_);
  for (auto& child : srcs_) TOLVAR_RETURN_IF_ERROR(child->link());
  for (auto& child : sinks_) TOLVAR_RETURN_IF_ERROR(child->link());

  if (!elements_.empty()) {
    if (link_func_) {
      TOLVAR_RETURN_IF_ERROR(link_func_());
    } else {
      for (size_t i = 0; i + 1 < elements_.size(); ++i) {
        if (!gst_element_link(elements_[i].get(), elements_[i + 1].get()))
          return ErrGstPipelineError(fmt::format("failed to link {} to {}", GST_ELEMENT_NAME(elements_[i].get()),
                                                 GST_ELEMENT_NAME(elements_[i + 1].get())));
      }
    }
    for (auto& peer : getPeers(srcs_, Direction::kSource)) {
      std::scoped_lock peer_lock(peer->mu_);
      TOLVAR_RETURN_IF_ERROR(linkPeersLocked(*peer, *this));
    }
    for (auto& peer : getPeers(sinks_, Direction::kSink)) {
      std::scoped_lock peer_lock(peer->mu_);
      TOLVAR_RETURN_IF_ERROR(linkPeersLocked(*this, *peer));
    }
    return OK();
  }

  auto srcs = getPeers(srcs_, Direction::kSource);
  auto sinks = getPeers(sinks_, Direction::kSink);
  for (auto& src : srcs) {
    for (auto& sink : sinks) {
      std::scoped_lock peer_lock(src->mu_, sink->mu_);
      if (sinks.size() < 2) {
        TOLVAR_RETURN_IF_ERROR(linkPeersLocked(*src, *sink));
      } else {
        TOLVAR_RETURN_IF_ERROR(queueLinkPeersLocked(*src, *sink));
      }
    }
  }
  return OK();
}

// Called with the parent's and this bin's mutexes held, on a bin attached while media flows.
Status Bin::linkToParentLocked(Bin& parent, bool child_is_source) {
  if (!parent.elements_.empty())
    return child_is_source ? linkPeersLocked(*this, parent) : linkPeersLocked(parent, *this);

  // A container parent (the root): join this bin to the peers on the other side, through queues
  // when there are several outputs, as the build-time pass does.
  auto others = child_is_source ? getPeers(parent.sinks_, Direction::kSink) : getPeers(parent.srcs_, Direction::kSource);
  size_t sink_count = child_is_source ? others.size() : parent.sinks_.size();
  for (auto& peer : others) {
    if (peer.get() == this) continue;
    std::scoped_lock peer_lock(peer->mu_);
    Bin& src = child_is_source ? *this : *peer;
    Bin& sink = child_is_source ? *peer : *this;
    TOLVAR_RETURN_IF_ERROR(sink_count < 2 ? linkPeersLocked(src, sink) : parent.queueLinkPeersLocked(src, sink));
  }
  return OK();
}

Status Bin::linkPeersLocked(Bin& src, Bin& sink) {
  GstState src_state = currentState(src.GetBin());
  GstState sink_state = currentState(sink.GetBin());
  const bool new_source = src_state == GST_STATE_NULL && sink_state != GST_STATE_NULL;
  const bool new_sink = sink_state == GST_STATE_NULL && src_state != GST_STATE_NULL;

  GhostArm arm;
  if (new_sink) {
    // A new sink: started (and then linked) by a task once data reaches it. The bin completes its
    // own preroll, so a prerolling sink never makes the running pipeline lose its state. The probe
    // is in place before the upstream pad is connected, so the first item already meets it.
    g_object_set(sink.GetBin(), "async-handling", TRUE, nullptr);
    arm = [&](const PadPtr& gs, const PadPtr& gk) {
      auto start = std::make_shared<SinkStartProbe>();
      start->src = gs;
      start->sink = gk;
      start->sink_bin = sink.shared_from_this();
      start->src_name = src.Name();
      gst_pad_add_probe(gs.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        startSinkOnFirstBuffer, new std::shared_ptr<SinkStartProbe>(start), deleteSinkStartProbe);
    };
  }
  TOLVAR_ASSIGN_OR_RETURN(auto pads, createGhostPadsLocked(src, sink, nullptr, arm));
  auto& [gs, gk] = pads;

  if (new_source) {
    // A new source: link when its first data arrives, so nothing flows before it plays.
    auto* probe = new SourceLinkProbe{gs, gk, src.Name(), sink.Name()};
    gst_pad_add_probe(gs.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, linkOnFirstData, probe, deleteSourceLinkProbe);
    return src.SetState(GST_STATE_PLAYING);
  }
  if (new_sink) return OK();
  GstPadLinkReturn r = gst_pad_link(gs.get(), gk.get());
  if (r != GST_PAD_LINK_OK) return ErrPadLinkFailed(src.Name(), sink.Name(), linkReturnName(r));
  return OK();
}

Status Bin::queueLinkPeersLocked(Bin& src, Bin& sink) {
  if (src.should_link_ && !src.should_link_(sink.Name())) return OK();
  if (sink.should_link_ && !sink.should_link_(src.Name())) return OK();

  std::string name = fmt::format("{}_{}_queue", src.Name(), sink.Name());
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, BuildQueue(name, latency_, true));
  queues_[name] = queue;
  if (!gst_bin_add(GST_BIN(sink.GetBin()), queue.get()))
    return ErrGstPipelineError(fmt::format("failed to add element to pipeline: {}", name));
  if (currentState(sink.GetBin()) != GST_STATE_NULL) gst_element_sync_state_with_parent(queue.get());

  TOLVAR_ASSIGN_OR_RETURN(auto pads, createGhostPadsLocked(src, sink, queue.get()));
  GstPadLinkReturn r = gst_pad_link(pads.first.get(), pads.second.get());
  if (r != GST_PAD_LINK_OK) return ErrPadLinkFailed(src.Name(), name, linkReturnName(r));
  return OK();
}

// Each ghost pad goes into its bin before it gets its target. A request pad of a running element
// (the tee of a running output) carries data the moment it is connected, and a ghost pad that is
// not yet in its running bin is inactive: it refuses the stream's events, which the element takes
// as a fatal flow error and stops streaming for every branch. Added first, the ghost pad is active
// by the time data reaches it; targets are set downstream side first, after `arm` ran.
Result<std::pair<PadPtr, PadPtr>> Bin::createGhostPadsLocked(Bin& src, Bin& sink, GstElement* queue,
                                                             const GhostArm& arm) {
  TOLVAR_ASSIGN_OR_RETURN(auto pads, matchPadsLocked(src, sink));
  auto& [ps, pk] = pads;

  PadPtr target = pk;
  if (queue) {
    PadPtr queue_src = PadPtr::Adopt(gst_element_get_static_pad(queue, "src"));
    GstPadLinkReturn r = gst_pad_link(queue_src.get(), pk.get());
    if (r != GST_PAD_LINK_OK) return ErrPadLinkFailed(GST_ELEMENT_NAME(queue), sink.Name(), linkReturnName(r));
    target = PadPtr::Adopt(gst_element_get_static_pad(queue, "sink"));
  }

  std::string gs_name = fmt::format("{}_{}_sink", src.Name(), sink.Name());
  PadPtr gs = PadPtr::Ref(gst_ghost_pad_new_no_target(gs_name.c_str(), GST_PAD_DIRECTION(ps.get())));
  if (!gs || !gst_element_add_pad(src.GetBin(), gs.get())) return ErrGhostPadFailed;
  src.pads_[sink.Name()] = gs;

  std::string gk_name = fmt::format("{}_{}_src", src.Name(), sink.Name());
  PadPtr gk = PadPtr::Ref(gst_ghost_pad_new_no_target(gk_name.c_str(), GST_PAD_DIRECTION(target.get())));
  if (!gk || !gst_element_add_pad(sink.GetBin(), gk.get())) return ErrGhostPadFailed;
  sink.pads_[src.Name()] = gk;

  if (!gst_ghost_pad_set_target(GST_GHOST_PAD(gk.get()), target.get())) return ErrGhostPadFailed;
  if (arm) arm(gs, gk);
  if (!gst_ghost_pad_set_target(GST_GHOST_PAD(gs.get()), ps.get())) return ErrGhostPadFailed;
  return std::make_pair(gs, gk);
}

Result<std::pair<PadPtr, PadPtr>> Bin::matchPadsLocked(Bin& src, Bin& sink) {
  PadPtr ps, pk;
  std::vector<PadTemplate> src_templates, sink_templates;
  if (src.get_sink_pad_) {
    ps = src.get_sink_pad_(sink.Name());
  } else {
    src_templates = src.getPadTemplatesLocked(Direction::kSource);
  }
  if (sink.get_src_pad_) {
    pk = sink.get_src_pad_(src.Name());
  } else {
    sink_templates = sink.getPadTemplatesLocked(Direction::kSink);
  }

  if (ps && pk) return std::make_pair(ps, pk);
  if (ps && sink_templates.size() == 1) {
    pk = sink_templates[0].toPad();
    if (pk) return std::make_pair(ps, pk);
    return ErrGhostPadFailed;
  }
  if (pk && src_templates.size() == 1) {
    ps = src_templates[0].toPad();
    if (ps) return std::make_pair(ps, pk);
    return ErrGhostPadFailed;
  }

  const PadTemplate* chosen_src = nullptr;
  const PadTemplate* chosen_sink = nullptr;
  for (const auto& st : src_templates) {
    for (const auto& kt : sink_templates) {
      bool match = false;
      for (const auto& n : st.caps_names)
        for (const auto& m : kt.caps_names) match = match || n == m;
      if (!match)
        for (const auto& t : st.data_types) match = match || kt.hasType(t);
      if (match) {
        chosen_src = &st;
        chosen_sink = &kt;
        break;
      }
    }
    if (chosen_src) break;
  }
  if (!chosen_src) {
    for (const auto& st : src_templates) {
      for (const auto& kt : sink_templates) {
        if (st.hasType("ANY") || kt.hasType("ANY")) {
          chosen_src = &st;
          chosen_sink = &kt;
          break;
        }
      }
      if (chosen_src) break;
    }
  }
  if (chosen_src) {
    ps = chosen_src->toPad();
    pk = chosen_sink->toPad();
    if (ps && pk) return std::make_pair(ps, pk);
    return ErrGhostPadFailed;
  }

  std::vector<std::string> srcs, sinks;
  for (const auto& t : src_templates) srcs.push_back(GST_PAD_TEMPLATE_NAME_TEMPLATE(t.templ));
  for (const auto& t : sink_templates) sinks.push_back(GST_PAD_TEMPLATE_NAME_TEMPLATE(t.templ));
  logging::Warnw("could not match pads", nullptr, "srcTemplates", joinTemplates(srcs), "sinkTemplates",
                 joinTemplates(sinks));
  return ErrGhostPadFailed;
}

std::vector<Bin::PadTemplate> Bin::getPadTemplatesLocked(Direction dir) const {
  std::vector<PadTemplate> out;
  if (elements_.empty()) return out;
  const ElementPtr& element = dir == Direction::kSource ? elements_.back() : elements_.front();
  GstPadDirection want = dir == Direction::kSource ? GST_PAD_SRC : GST_PAD_SINK;
  const char* prefix = dir == Direction::kSource ? "src" : "sink";

  for (GList* l = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(element.get())); l; l = l->next) {
    auto* templ = static_cast<GstPadTemplate*>(l->data);
    if (GST_PAD_TEMPLATE_DIRECTION(templ) != want) continue;
    PadTemplate rec{element, templ, {}, {}};
    GstPtr<GstCaps> caps = GstPtr<GstCaps>::Adopt(gst_pad_template_get_caps(templ));
    std::string name = GST_PAD_TEMPLATE_NAME_TEMPLATE(templ);
    if (!gst_caps_is_any(caps.get())) {
      GCharPtr text(gst_caps_to_string(caps.get()));
      describeCaps(text.c_str(), "; ", &rec.caps_names, &rec.data_types);
    } else if (name.rfind(prefix, 0) == 0) {
      if (!getTypesLocked(dir, &rec.caps_names, &rec.data_types)) rec.data_types = {"ANY"};
    } else {
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "_%u") == 0) name.resize(name.size() - 3);
      rec.data_types = {name};
    }
    out.push_back(std::move(rec));
  }
  return out;
}

bool Bin::getTypesLocked(Direction dir, std::vector<std::string>* caps_names, std::vector<std::string>* types) const {
  auto describe = [&](const ElementPtr& e) {
    for (GList* l = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(e.get())); l; l = l->next) {
      auto* templ = static_cast<GstPadTemplate*>(l->data);
      if (GST_PAD_TEMPLATE_DIRECTION(templ) != GST_PAD_SRC) continue;
      GstPtr<GstCaps> caps = GstPtr<GstCaps>::Adopt(gst_pad_template_get_caps(templ));
      if (gst_caps_is_any(caps.get())) continue;
      GCharPtr text(gst_caps_to_string(caps.get()));
      describeCaps(text.c_str(), ";", caps_names, types);
      return true;
    }
    return false;
  };
  if (dir == Direction::kSource) {
    for (auto it = elements_.rbegin(); it != elements_.rend(); ++it)
      if (describe(*it)) return true;
    for (const auto& child : srcs_) {
      std::scoped_lock lock(child->mu_);
      if (child->getTypesLocked(dir, caps_names, types)) return true;
    }
  } else {
    for (const auto& e : elements_)
      if (describe(e)) return true;
    for (const auto& child : sinks_) {
      std::scoped_lock lock(child->mu_);
      if (child->getTypesLocked(dir, caps_names, types)) return true;
    }
  }
  return false;
}

}  // namespace tolvar::gstreamer

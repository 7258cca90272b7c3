// Command routing for the three modes. Single and sentinel modes hold one pipeline whose resolver
// gives a fixed address or asks the sentinels for the current master on every (re)connect. Cluster
// mode keeps a slot table from CLUSTER SLOTS, one pipeline per node, and follows MOVED and ASK
// redirects up to max_redirects; PUBLISH goes to any node, as cluster pub/sub is broadcast.
#include "bus/redis/client.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include "types/tasks.h"

namespace tolvar::redis {
namespace {

constexpr size_t kSlots = 16384;

// Bitwise CRC-16 with polynomial 0x1021, starting at 0 and taking the high bit first. Redis
// Cluster servers use the same variant, so any change here would send keys to the wrong nodes.
// "123456789" gives 0x31C3.
uint16_t CRC16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

// Reads errno, so it has to be called right after the failed open, before another library call can
// overwrite it.
Error FileError(const std::string& path) {
  return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
}

// Asks each sentinel in turn for the master's address.
asio::awaitable<Result<Endpoint>> AskSentinels(std::vector<std::string> sentinels, std::string master,
                                               ConnParams params) {
  // One error is kept per sentinel that fails, so when none of them answers the caller sees the
  // reason for each.
  ErrArray errs;
  for (const auto& addr : sentinels) {
    auto ep = ParseAddress(addr);
    if (!ep.ok()) {
      errs.AppendErr(ep.error());
      continue;
    }
    auto conn = co_await Conn::Open(*ep, params);
    if (!conn.ok()) {
      errs.AppendErr(conn.error());
      continue;
    }
    std::vector<std::string> ask = {"SENTINEL", "get-master-addr-by-name", master};
    auto reply = co_await (*conn)->RoundTrip(ask);
    (*conn)->Close();
    if (!reply.ok()) {
      errs.AppendErr(reply.error());
      continue;
    }
    // A known master comes back as two strings, host and port. Any other reply, such as nil for an
    // unknown name, is recorded as an error and the next sentinel is asked.
    if (reply->IsArray() && reply->elements.size() == 2 && reply->elements[0].IsString())
      co_return Endpoint{reply->elements[0].str, reply->elements[1].str};
    errs.AppendErr(Error(fmt::format("sentinel {} does not know master {}", addr, master), code::kNotFound));
  }
  // Handled separately because the line below dereferences ToError(), which needs at least one
  // recorded error.
  if (errs.empty()) co_return Error("no sentinel addresses", code::kInvalidArgument);
  co_return Error::Wrap("redis: all sentinels are unreachable", *errs.ToError(), code::kUnavailable);
}

}  // namespace

uint16_t HashSlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // Only a non-empty tag replaces the key: "{user1}.a" and "{user1}.b" both hash "user1" and
    // share a slot, while in "a{}b" open is 1 and close is 2, so the whole key is hashed.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return CRC16(key) % kSlots;
}

Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(const TLSOptions& tls) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  // The two sources are exclusive: with a CA file given, the system trust store is not loaded.
  if (!tls.ca_cert_file.empty()) {
    std::ifstream in(tls.ca_cert_file, std::ios::binary);
    if (!in) return Error::Wrap("could not read ca certificate", FileError(tls.ca_cert_file), code::kInvalidArgument);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string text = pem.str();
    ctx->add_certificate_authority(asio::buffer(text), ec);
    if (ec) return Error("failed to load CACertificate", code::kInvalidArgument);
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Error(fmt::format("could not load system trust store: {}", ec.message()), code::kInternal);
  }
  // Setting either path requests a client pair, so giving one without the other ends in the key
  // pair error instead of being ignored.
  if (!tls.client_cert_file.empty() || !tls.client_key_file.empty()) {
    ctx->use_certificate_chain_file(tls.client_cert_file, ec);
    // Each step runs only while `ec` is clear, so the first failure is the one reported. The last
    // step checks that the key belongs to the certificate.
    if (!ec) ctx->use_private_key_file(tls.client_key_file, asio::ssl::context::pem, ec);
    if (!ec && SSL_CTX_check_private_key(ctx->native_handle()) != 1)
      ec = boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    if (ec)
      return Error::Wrap("could not load client key pair", Error(ec.message()), code::kInvalidArgument);
  }
  return ctx;
}

// One command's state across its redirects. Each attempt's reply callback shares ownership, so it
// lives until `cb` has been called.
struct Client::Cmd {
  std::string encoded;
  std::string key;
  bool keyed = false;
  // Each MOVED or ASK that is followed costs one; at 0 the redirect reply itself goes to the
  // caller.
  int redirects_left = 0;
  std::string ask;  // ASK target for the next attempt
  ReplyCallback cb;
};

Client::Client(Options opts) : opts_(std::move(opts)) {
  params_.username = opts_.username;
  params_.password = opts_.password;
  params_.db = opts_.mode == Mode::kCluster ? 0 : opts_.db;
  params_.dial_timeout = opts_.dial_timeout.count() > 0 ? opts_.dial_timeout : std::chrono::milliseconds(5000);
  if (opts_.read_timeout.count() <= 0) opts_.read_timeout = std::chrono::milliseconds(3000);
  if (opts_.write_timeout.count() <= 0) opts_.write_timeout = std::chrono::milliseconds(3000);
  if (opts_.tls) params_.server_name = opts_.tls->server_name;
  // Keyless commands (PUBLISH) and the pub/sub connection of a cluster client start at a node of
  // its own choosing: a fleet's publishes and subscribers then spread over the cluster instead of
  // all landing on the first node listed.
  next_node_ = std::random_device{}();
  work_.emplace(io_.get_executor());
}

Client::~Client() {
  asio::post(io_, [this] {
    if (main_) main_->Close();
    for (auto& [_, p] : nodes_) p->Close();
  });
  work_.reset();
  io_.stop();
  // The join must come before the members are destroyed, as the thread runs on io_. The thread is
  // not joinable when Connect failed before starting it.
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<Client>> Client::Connect(const Options& opts) {
  if (opts.addresses.empty()) return Error("redis: no address", code::kInvalidArgument);
  for (const auto& a : opts.addresses) TOLVAR_RETURN_IF_ERROR(ParseAddress(a));
  std::shared_ptr<Client> c(new Client(opts));
  if (c->opts_.tls) {
    TOLVAR_ASSIGN_OR_RETURN(c->params_.tls, NewTLSContext(*c->opts_.tls));
  }
  try {
    c->thread_ = std::thread([io = &c->io_] {
      SetThreadName("redis-io");
      io->run();
    });
  } catch (const std::system_error& e) {
    return Error(fmt::format("redis: could not start io thread: {}", e.what()), code::kInternal);
  }
  if (c->opts_.mode == Mode::kCluster) {
    c->slot_owner_.assign(kSlots, "");
    auto seeds = c->opts_.addresses;
    asio::post(c->io_, [c = c.get(), seeds] {
      for (const auto& s : seeds) c->nodePipeline(s);
    });
    ErrArray errs;
    bool loaded = false;
    // One try per node known, counted again each time: a failure's slot refresh may meanwhile have
    // added the cluster's masters, which moves the rotation (possibly back onto a dead seed).
    for (size_t i = 0; i < c->nodesKnown() && !loaded; ++i) {
      auto slots = c->Do({"CLUSTER", "SLOTS"});
      if (!slots.ok()) {
        errs.AppendErr(slots.error());
        continue;
      }
      asio::post(c->io_, [c = c.get(), s = *slots] { c->applySlots(s); });
      loaded = true;
    }
    if (!loaded) return *errs.ToError();
  } else {
    Resolver resolve = c->PubSubResolver();
    c->main_ = std::make_shared<Pipeline>(c->io_.get_executor(), resolve, c->params_, c->opts_.read_timeout,
                                          c->opts_.write_timeout);
  }
  TOLVAR_RETURN_IF_ERROR(c->Ping());
  return c;
}

Resolver Client::PubSubResolver() const {
  switch (opts_.mode) {
    case Mode::kSentinel: {
      ConnParams sp;
      sp.tls = params_.tls;
      sp.server_name = params_.server_name;
      sp.username = opts_.sentinel_username;
      sp.password = opts_.sentinel_password;
      sp.dial_timeout = params_.dial_timeout;
      return [sentinels = opts_.addresses, master = opts_.master_name, sp]() {
        return AskSentinels(sentinels, master, sp);
      };
    }
    case Mode::kCluster: {
      // Pub/sub is broadcast over the cluster bus: any reachable node serves; rotate over the
      // seeds and the masters learnt since on failure.
      auto next = std::make_shared<size_t>(std::random_device{}());
      return [seeds = opts_.addresses, known = known_, next]() -> asio::awaitable<Result<Endpoint>> {
        std::vector<std::string> candidates = seeds;
        {
          std::scoped_lock lock(known->mu);
          for (const auto& a : known->addresses)
            if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
        }
        co_return ParseAddress(candidates[(*next)++ % candidates.size()]);
      };
    }
    case Mode::kSingle:
    default: {
      auto ep = ParseAddress(opts_.addresses.front());
      return [ep]() -> asio::awaitable<Result<Endpoint>> { co_return ep; };
    }
  }
}

size_t Client::nodesKnown() const {
  std::scoped_lock lock(known_->mu);
  return opts_.addresses.size() + known_->addresses.size() + 1;
}

// Finds or creates the pipeline for an address; io thread only. The resolver is fixed, so a
// reconnect returns to the same node.
std::shared_ptr<Pipeline> Client::nodePipeline(const std::string& address) {
  auto it = nodes_.find(address);
  if (it != nodes_.end()) return it->second;
  auto ep = ParseAddress(address);
  Resolver resolve = [ep]() -> asio::awaitable<Result<Endpoint>> { co_return ep; };
  auto p = std::make_shared<Pipeline>(io_.get_executor(), resolve, params_, opts_.read_timeout, opts_.write_timeout);
  nodes_.emplace(address, p);
  return p;
}

// Each range holds first slot, last slot, master, then replicas, which are ignored. Malformed
// ranges are skipped, and slots that no range covers keep their previous owner.
void Client::applySlots(const Reply& slots) {
  if (!slots.IsArray()) return;
  for (const auto& range : slots.elements) {
    if (!range.IsArray() || range.elements.size() < 3) continue;
    const auto& master = range.elements[2];
    if (!master.IsArray() || master.elements.size() < 2) continue;
    std::string host = master.elements[0].str;
    if (host.empty()) continue;  // the node does not know its own address; keep what we have
    std::string addr = host + ":" + std::to_string(master.elements[1].integer);
    nodePipeline(addr);
    int64_t from = range.elements[0].integer, to = range.elements[1].integer;
    // Clamped to the table's bounds: 0 to 5460 fills 5461 entries, and a range of 16000 to 20000
    // would stop at 16383.
    for (int64_t s = std::max<int64_t>(from, 0); s <= to && s < static_cast<int64_t>(kSlots); ++s)
      slot_owner_[s] = addr;
    std::scoped_lock lock(known_->mu);
    if (std::find(known_->addresses.begin(), known_->addresses.end(), addr) == known_->addresses.end())
      known_->addresses.push_back(addr);
  }
}

void Client::refreshSlots() {
  if (refreshing_ || nodes_.empty()) return;
  refreshing_ = true;
  // Asks the node keyless commands go to now; advancing the rotation here as well would undo a
  // failed command's step past its dead node (with two nodes known, straight back to it).
  auto it = nodes_.begin();
  std::advance(it, next_node_ % nodes_.size());
  it->second->Submit(EncodeCommand({"CLUSTER", "SLOTS"}), [this](Result<Reply> r) {
    refreshing_ = false;
    if (r.ok() && r->IsArray()) applySlots(*r);
  });
}

void Client::execCluster(std::shared_ptr<Cmd> cmd) {
  std::string addr = cmd->ask;
  // An unknown owner is "", which falls through to any node; that node's MOVED reply then teaches
  // the right one.
  if (addr.empty() && cmd->keyed) addr = slot_owner_[HashSlot(cmd->key)];
  std::shared_ptr<Pipeline> p;
  if (!addr.empty()) {
    p = nodePipeline(addr);
  } else if (!nodes_.empty()) {
    auto it = nodes_.begin();
    // next_node_ is read but not advanced, so keyless commands such as PUBLISH normally stay on
    // one pipeline, which preserves their order.
    std::advance(it, next_node_ % nodes_.size());
    p = it->second;
  } else {
    cmd->cb(Error("redis: no cluster node known", code::kUnavailable));
    return;
  }
  // The ASK target is good for one attempt only, so it is cleared before sending.
  bool asking = !cmd->ask.empty();
  cmd->ask.clear();
  // ASKING covers just the next command on its connection, so the two submits must stay adjacent
  // on the same pipeline.
  if (asking) p->Submit(EncodeCommand({"ASKING"}), [](Result<Reply>) {});
  // `encoded` is kept, not moved away, because a redirect sends it again.
  p->Submit(cmd->encoded, [this, cmd](Result<Reply> r) {
    if (!r.ok()) {
      // The node is gone: learn the new layout, move on to another node for keyless commands.
      ++next_node_;
      refreshSlots();
      cmd->cb(std::move(r));
      return;
    }
    if (r->IsError() && cmd->redirects_left > 0) {
      bool moved = r->str.rfind("MOVED ", 0) == 0;
      bool ask = r->str.rfind("ASK ", 0) == 0;
      if (moved || ask) {
        // "MOVED 3999 host:6381" yields slot 3999 and target "host:6381".
        std::istringstream in(r->str);
        std::string word, target;
        int slot = 0;
        in >> word >> slot >> target;
        if (target.front() == ':') target = "127.0.0.1" + target;  // a node that hides its host
        --cmd->redirects_left;
        if (moved) {
          // Updated at once so that the retry of a keyed command reaches the new owner without
          // waiting for the refresh. ASK leaves the table alone, because the slot is still being
          // migrated.
          if (slot >= 0 && slot < static_cast<int>(kSlots)) slot_owner_[slot] = target;
          refreshSlots();
        } else {
          cmd->ask = target;
        }
        execCluster(cmd);
        return;
      }
    }
    cmd->cb(std::move(r));
  });
}

// Callable from any thread: encoding happens in the caller and the rest on the io thread. Commands
// posted by one thread are submitted in call order.
void Client::Exec(std::vector<std::string> args, ReplyCallback cb, std::string key) {
  auto cmd = std::make_shared<Cmd>();
  cmd->encoded = EncodeCommand(args);
  cmd->keyed = !key.empty();
  cmd->key = std::move(key);
  cmd->redirects_left = opts_.max_redirects > 0 ? opts_.max_redirects : 0;
  cmd->cb = std::move(cb);
  asio::post(io_, [this, cmd] {
    if (opts_.mode == Mode::kCluster) {
      execCluster(cmd);
    } else {
      main_->Submit(std::move(cmd->encoded), std::move(cmd->cb));
    }
  });
}

Result<Reply> Client::Do(std::vector<std::string> args, std::string key, std::chrono::milliseconds timeout) {
  // With the default settings this is 3000 + 5000 = 8000 ms, leaving room for a reconnect before
  // the reply.
  if (timeout.count() <= 0) timeout = opts_.read_timeout + params_.dial_timeout;
  // Shared with the callback because a reply may arrive after this call has timed out and
  // returned. A time-out does not cancel the command, which may still take effect.
  auto promise = std::make_shared<std::promise<Result<Reply>>>();
  auto future = promise->get_future();
  Exec(std::move(args), [promise](Result<Reply> r) { promise->set_value(std::move(r)); }, std::move(key));
  if (future.wait_for(timeout) != std::future_status::ready)
    return Error("redis: command timed out", code::kDeadlineExceeded);
  auto r = future.get();
  // Server error replies become errors here, so callers of Do need only check ok(). Exec callbacks
  // receive them as replies and must test IsError().
  if (r.ok() && r->IsError()) return Error(r->str, code::kUnknown);
  return r;
}

Status Client::Ping() {
  // A cluster answers through any of its nodes: a failed node moves the rotation on, so one try per
  // node known (seeds and the masters of the slot table) reaches a live one if there is any. A
  // seed that died must not fail a connect while the rest of the cluster serves.
  Error last;
  for (size_t i = 0; i < (opts_.mode == Mode::kCluster ? nodesKnown() : 1); ++i) {
    auto r = Do({"PING"});
    if (r.ok()) return OK();
    last = r.error();
  }
  return last;
}

Result<bool> Client::SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
  TOLVAR_ASSIGN_OR_RETURN(auto r, Do({"SET", key, value, "NX", "PX", std::to_string(ttl.count())}, key));
  // SET with NX answers nil when the key already exists, and errors have returned above, so any
  // other reply means the key was set.
  return !r.IsNil();
}

void Client::Publish(std::string channel, std::string payload, std::function<void(Status)> done) {
  Exec({"PUBLISH", std::move(channel), std::move(payload)}, [done = std::move(done)](Result<Reply> r) {
    if (!done) return;
    if (!r.ok()) return done(r.error());
    if (r->IsError()) return done(Error(r->str, code::kUnknown));
    done(OK());
  });
}

}  // namespace tolvar::redis

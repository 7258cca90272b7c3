// roomsim: hosts one simulated room on loopback for the room client, the layout page and manual
// tries. Commands (see SimRoom::Execute) come from --run, a --script file, standard input and the
// optional line-based control port; each answer is one "ok ..."/"error ..." reply.
#include <CLI/CLI.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sim_room.h"
#include "templates/templates.h"
#include "types/tasks.h"

namespace asio = boost::asio;
using tolvar::roomsim::SimRoom;

namespace {

// Set by the signal handler and polled by main and the input thread. Nothing waits on it directly,
// so an idle program notices a stop at its next check, about 100 ms later at most.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

// Shared by the script, --run, standard input and the control tasks. "sleep MS" is handled here
// rather than by the room and blocks just the calling thread. Blank lines and lines starting with
// # write nothing at all, so a control client that sends one must not wait for a reply.
void runLine(SimRoom& room, const std::string& line, std::ostream& out) {
  if (line.rfind("sleep ", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
    out << "ok\n" << std::flush;
    return;
  }
  if (line.empty() || line[0] == '#') return;
  out << room.Execute(line) << "\n" << std::flush;
}

// Control connections, one task each. Stop wakes their reads and waits for them, so none runs a
// command once the room is gone.
struct ControlConnections {
  // Guards fds, the descriptors of accepted connections. An entry is erased while its socket is
  // still open, so Stop cannot shut down a number the system has since given to another
  // descriptor.
  std::mutex mu;
  std::set<int> fds;
  tolvar::TaskRunner tasks{"roomsim-ctl"};

  // Call it once the accept thread has been joined, because a connection accepted later would miss
  // the loop below. The shutdowns come first: an idle connection sits in a blocking read, and
  // waiting for its task without waking it would hang.
  void Stop() {
    {
      std::scoped_lock lock(mu);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    tasks.Close();
    tasks.Wait();
  }
};

// Control connection task: one command per line until the peer closes the connection.
void serveConnection(SimRoom& room, asio::ip::tcp::socket& socket) {
  // Lives across rounds because read_until may take in more than one line. If "list" and "stats a"
  // arrive together, the second stays in the buffer and is served in the next round. Text without
  // a final newline is not run when the peer closes.
  asio::streambuf buf;
  boost::system::error_code err;
  while (asio::read_until(socket, buf, '\n', err)) {
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::ostringstream reply;
    runLine(room, line, reply);
    asio::write(socket, asio::buffer(reply.str()), err);
    if (err) break;
  }
}

// Control thread: accepts until the acceptor is shut down.
void serveControl(SimRoom& room, asio::ip::tcp::acceptor& acceptor, ControlConnections& conns) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = std::make_shared<asio::ip::tcp::socket>(acceptor.accept(ec));
    if (ec) return;
    const int fd = socket->native_handle();
    {
      std::scoped_lock lock(conns.mu);
      // Recorded before the task starts, so the task's erase cannot come ahead of this insert.
      conns.fds.insert(fd);
    }
    // The closure shares ownership of the socket, which keeps it open while the task runs. The
    // room and conns are plain references, which is why main stops the connections before it lets
    // go of the room.
    if (!conns.tasks.Spawn("roomsim-ctl", [&room, &conns, socket, fd] {
          serveConnection(room, *socket);
          std::scoped_lock lock(conns.mu);
          conns.fds.erase(fd);
        })) {
      std::scoped_lock lock(conns.mu);
      conns.fds.erase(fd);
    }
  }
}

// Input thread: runs standard input's lines until it ends or a stop is asked. It polls, so a stop
// needs no further input and the thread can be joined.
void readCommands(SimRoom& room) {
  std::string pending;
  char buf[4096];
  while (!g_stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    // An interrupted poll is no error: the loop goes round and looks at g_stop again.
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline still counts as a command here. The thread then ends, but
      // the program keeps running until a signal arrives.
      if (!pending.empty()) runLine(room, pending, std::cout);
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; !g_stop && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      runLine(room, line, std::cout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"roomsim: a simulated media server room on loopback"};
  tolvar::roomsim::SimConfig config;
  // -1 means no control port, since 0 already asks for a free one.
  int participants = 0, control_port = -1;
  std::string codecs = "vp8,opus", script, token_for;
  std::vector<std::string> run;
  bool no_stdin = false;
  app.add_option("--port", config.port, "signalling port on 127.0.0.1 (0: pick a free one)");
  app.add_option("--api-key", config.api_key, "API key (token issuer)")->envname("ORVANTA_API_KEY");
  app.add_option("--api-secret", config.api_secret, "API secret (token signing key)")->envname("ORVANTA_API_SECRET");
  app.add_option("--room", config.room, "room name");
  app.add_option("--participants", participants, "synthetic participants p1..pN to add at start");
  app.add_option("--codecs", codecs, "tracks of each synthetic participant, e.g. vp8,opus, vp9 or h264");
  std::string size;
  app.add_option("--video-size", size, "video tracks' size WIDTHxHEIGHT (default 320x240)");
  app.add_option("--video-fps", config.video_fps, "video tracks' frame rate (default 15)");
  app.add_option("--video-bitrate", config.video_bitrate_kbps, "video encoders' target in kbit/s (default 400)");
  bool steady = false;
  app.add_flag("--steady-audio", steady, "microphones send a steady tone instead of a beep a second");
  app.add_option("--static", config.static_dir, "directory served over plain HTTP (e.g. the built layout page)");
  app.add_option("--control-port", control_port, "line-based control port on 127.0.0.1 (0: pick)");
  app.add_option("--script", script, "file of commands to run at start (\"sleep MS\" waits)");
  app.add_option("--run", run, "a command to run at start (repeatable)");
  app.add_option("--print-token", token_for, "print an access token for this identity and exit");
  app.add_flag("--no-stdin", no_stdin, "do not read commands from standard input");
  CLI11_PARSE(app, argc, argv);
  config.audio_marker = !steady;
  // sscanf returns how many numbers it read: "640x360" gives 2 and passes, "640" gives 1 and ends
  // the program with status 2. Without the option the config keeps its own size.
  if (!size.empty() && std::sscanf(size.c_str(), "%dx%d", &config.video_width, &config.video_height) != 2) {
    std::cerr << "roomsim: --video-size wants WIDTHxHEIGHT\n";
    return 2;
  }

  if (!token_for.empty()) {
    std::cout << tolvar::roomsim::CreateToken(config.api_key, config.api_secret, token_for, config.room) << "\n";
    return 0;
  }
  // A borrowed pointer; the room serves these built-in files when --static is not given.
  config.files = &tolvar::templates::Files();
  auto started = SimRoom::Start(config);
  if (!started.ok()) {
    std::cerr << "roomsim: " << started.error().text() << "\n";
    return 1;
  }
  auto room = std::move(started).value();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << "roomsim listening on " << room->URL() << " room " << config.room << "\n";
  std::cout << "layout page: http://127.0.0.1:" << room->Port() << "/index.html?url=" << room->URL()
            << "&layout=grid&token=" << room->Token("viewer") << "\n" << std::flush;

  // Never run: accepts, reads and writes are all blocking calls made on their own threads.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::thread control;
  ControlConnections control_connections;
  if (control_port >= 0) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(control_port));
    acceptor.open(ep.protocol());
    // Has to be set before bind to have an effect there.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    std::cout << "roomsim control on 127.0.0.1:" << acceptor.local_endpoint().port() << "\n" << std::flush;
    control = std::thread([&] {
      tolvar::SetThreadName("roomsim-accept");
      serveControl(*room, acceptor, control_connections);
    });
  }

  // Runs ahead of the script and --run, so both can refer to p1, p2 and so on. With two
  // participants and "vp8" it executes "add p1 vp8" and "add p2 vp8".
  for (int i = 1; i <= participants; ++i) runLine(*room, "add p" + std::to_string(i) + " " + codecs, std::cout);
  if (!script.empty()) {
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) runLine(*room, line, std::cout);
  }
  for (const auto& line : run) runLine(*room, line, std::cout);

  std::thread input;
  if (!no_stdin) {
    input = std::thread([&room] {
      tolvar::SetThreadName("roomsim-stdin");
      readCommands(*room);
    });
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Shutting the acceptor down, rather than closing it, wakes the blocked accept while its
  // descriptor stays valid for that thread. After the join no new connection can appear, as Stop
  // requires.
  if (control.joinable()) {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    control.join();
  }
  control_connections.Stop();
  if (input.joinable()) input.join();
  // Last, because the control tasks and the input thread used the room by reference until they
  // were joined.
  room.reset();
  return 0;
}

#include "tests/e2e/Parent.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "worker/WorkerIPCSocket.h"

extern char** environ;

namespace e2e {
namespace {

// Rounds up, so 0.3 ms left gives 1 and the last wait does not become a busy loop. A deadline in
// the past gives 0, since a negative timeout would make poll wait forever.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

// Polls one descriptor until `events` or the deadline; EINTR restarts.
bool PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each turn, so signals cannot stretch the wait. With a
    // deadline already reached this is still one look without waiting.
    const int n = poll(&p, 1, MillisecondsLeft(deadline));
    // A hangup or an error also counts as ready, even when not asked for; the caller's next read
    // or send tells which it was.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

sockaddr_un Address(const std::string& path) {
  // The zeroed structure and the copy of at most one byte less than the field keep the path
  // terminated. A path that does not fit fails the test and is cut.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof address.sun_path) << path;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

rt::Fd Bound(const std::string& path) {
  rt::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = Address(path);
  if (!fd.Valid() ||
      bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    ADD_FAILURE() << "bind(" << path << "): " << std::strerror(errno);
    return rt::Fd();
  }
  return fd;
}

// The stat line's fields after the command name, which may hold anything.
std::optional<ProcessEntry> ReadEntry(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the name even if the name holds one itself: in "42 (a) b) S 1 42 42"
  // the fields start at "S".
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  pid_t group = 0;
  std::istringstream fields(text.substr(close + 2));
  // The process group is read only to get past it to the session.
  if (!(fields >> entry.state >> entry.parent >> group >> entry.session)) return std::nullopt;
  return entry;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process exists. Other errors, such as EPERM,
  // mean that it does.
  if (kill(pid, 0) < 0 && errno == ESRCH) return true;
  // A process that has ended but is not reaped yet still answers kill; its
  // state in /proc tells.
  const auto entry = ReadEntry(pid);
  // No entry means that it went away between the two looks.
  return !entry || entry->state == 'Z' || entry->state == 'X';
}

// Gives the names in `folder` that are whole decimal numbers, sorted so that two lists can be
// compared directly; an unreadable folder gives an empty list.
std::vector<int> Numbers(const std::string& folder) {
  std::vector<int> numbers;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return numbers;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number, which drops ".", ".." and entries such as "self".
    if (end != e->d_name && *end == '\0') numbers.push_back(static_cast<int>(n));
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string Join(const std::vector<int>& numbers) {
  std::string text;
  for (const int n : numbers) {
    if (!text.empty()) text += ' ';
    text += std::to_string(n);
  }
  return text;
}

}  // namespace

std::vector<ProcessEntry> ProcessTable() {
  std::vector<ProcessEntry> table;
  for (const int pid : Numbers("/proc")) {
    // A process may end between the listing and this read; it is then left out.
    if (auto entry = ReadEntry(pid)) table.push_back(*entry);
  }
  return table;
}

char ProcessState(pid_t pid) {
  const auto entry = ReadEntry(pid);
  return entry ? entry->state : '\0';
}

std::vector<int> Descriptors(pid_t pid) {
  return Numbers("/proc/" + std::to_string(pid) + "/fd");
}

LeftBehind::LeftBehind(pid_t worker) : worker_(worker), baseline_(Descriptors(worker)) {
  EXPECT_FALSE(baseline_.empty()) << "no descriptors of worker " << worker;
}

size_t LeftBehind::NoteJobs() {
  size_t count = 0;
  for (const ProcessEntry& entry : ProcessTable()) {
    if (entry.parent != worker_ || entry.state == 'Z') continue;
    // A session's id is the pid of its leader, so the child's pid names the job's session.
    // entry.session would not do for a child seen before its own session begins, as it still shows
    // the worker's.
    if (std::find(sessions_.begin(), sessions_.end(), entry.pid) == sessions_.end()) {
      sessions_.push_back(entry.pid);
    }
    // Counts sessions noted earlier too: two calls during one job both give 1, and sessions_ holds
    // it once.
    ++count;
  }
  return count;
}

// Looks first and sleeps after, so a job already running is found even with no time left. A job
// shorter than the 5 ms pause can be missed.
bool LeftBehind::AwaitJob(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (NoteJobs() == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string LeftBehind::Leftovers() const {
  std::string left;
  const std::vector<ProcessEntry> table = ProcessTable();
  // Settled in a pass of its own, because the checks below need the answer whatever the worker's
  // place in the table. A zombie worker counts as ended, so its descriptors are not compared.
  bool workerRunning = false;
  for (const ProcessEntry& entry : table) {
    if (entry.pid == worker_) workerRunning = entry.state != 'Z' && entry.state != 'X';
  }
  for (const ProcessEntry& entry : table) {
    // Matching by session also finds a job's descendants whose own parent has died and which now
    // belong to another process.
    const bool ofAJob =
        std::find(sessions_.begin(), sessions_.end(), entry.session) != sessions_.end();
    if (ofAJob && entry.state != 'Z' && entry.state != 'X') {
      left.append("job process ").append(std::to_string(entry.pid));
      left.append(" (").append(1, entry.state).append(") still runs; ");
    }
    // Zombies are not excluded here, unlike above: one means that the worker did not reap its
    // child.
    if (workerRunning && entry.parent == worker_) {
      left.append("worker's child ").append(std::to_string(entry.pid));
      left.append(" (").append(1, entry.state).append("); ");
    }
  }
  if (workerRunning) {
    const std::vector<int> now = Descriptors(worker_);
    if (now != baseline_) {
      left.append("worker holds descriptors [").append(Join(now));
      left.append("], had [").append(Join(baseline_)).append("]; ");
    }
  }
  return left;
}

// Ending processes and closing descriptors take a moment, so the look is repeated until it finds
// nothing; at the deadline the last findings are returned.
std::string LeftBehind::Clean(Clock::duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string left = Leftovers();
    if (left.empty() || Clock::now() >= deadline) return left;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Header(std::string_view code, uint64_t length) {
  std::string header = "PMWK";
  header += code;
  // The length takes eight bytes, lowest first: 300 is 0x12C and goes out as 2C 01 and six zero
  // bytes. With a code of four characters the header is 16 bytes.
  for (int i = 0; i < 8; ++i, length >>= 8) header += static_cast<char>(length & 0xFFU);
  return header;
}

std::string Frame(std::string_view code, std::string_view payload) {
  std::string frame = Header(code, payload.size());
  frame += payload;
  return frame;
}

std::string SocketArgument(const std::string& path) {
  // Such paths would be ambiguous: "a/ b" and "a /b" would both be written "a///b".
  EXPECT_EQ(path.find("//"), std::string::npos) << path;
  EXPECT_EQ(path.find("/ "), std::string::npos) << path;
  std::string argument;
  for (const char c : path) argument += c == ' ' ? std::string("//") : std::string(1, c);
  return argument;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const std::string& path) {
  const rt::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string content;
  char buffer[4096];
  // Reads to the end rather than asking for a size, since files in /proc report 0. After an error
  // other than EINTR the part already read is returned.
  for (ssize_t n; fd.Valid() && (n = read(fd.Get(), buffer, sizeof buffer)) != 0;) {
    if (n > 0) content.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  return content;
}

std::string Mark(const std::string& path, const std::string& value) {
  // `value` stays unquoted so that the job's shell expands text such as "$$ $!". The new file lies
  // beside the target, which makes mv a plain rename.
  return "echo " + value + " > " + ShellQuote(path + ".new") + " && mv " +
         ShellQuote(path + ".new") + " " + ShellQuote(path);
}

std::vector<pid_t> AwaitPids(const std::string& path, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::istringstream file(ReadFile(path));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    if (!pids.empty() || Clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(5ms);
  }
}

std::string StatusField(pid_t pid, std::string_view field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The colon must follow at once, so "Sig" does not match "SigIgn:". The length test comes
    // first and keeps the index inside the line.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

bool WaitGone(pid_t pid, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ProcessGone(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TempDir::TempDir() {
  std::string path = "/tmp/vintrel-e2e.XXXXXX";
  // mkdtemp writes the final name over the X characters in place. On failure path_ stays empty,
  // and the destructor then removes nothing.
  if (mkdtemp(path.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = path;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  auto removeOne = [](const char* p, const struct stat*, int, FTW*) {
    remove(p);
    return 0;
  };
  // FTW_DEPTH visits the contents before their folder, which could not be removed while full.
  // FTW_PHYS removes a symbolic link itself and does not follow it out of the folder.
  nftw(path_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

rt::Fd Listen(const std::string& path, int backlog) {
  rt::Fd fd = Bound(path);
  if (fd.Valid() && listen(fd.Get(), backlog) < 0) {
    ADD_FAILURE() << "listen(" << path << "): " << std::strerror(errno);
    return rt::Fd();
  }
  return fd;
}

rt::Fd BindOnly(const std::string& path) {
  return Bound(path);
}

Connection::Connection(rt::Fd fd) : fd_(std::move(fd)) {
  const int flags = fcntl(fd_.Get(), F_GETFL);
  // Pump and Receive read until nothing is left, and Send keeps its own time limit; on a blocking
  // socket they could hang.
  fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
}

pid_t Connection::PeerPid() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  // These are the credentials of the process that connected, so this is the worker even where
  // Process holds the pid of the shell that started it.
  if (getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0) return -1;
  return peer.pid;
}

bool Connection::Pump() {
  while (!closed_ && fd_.Valid()) {
    ssize_t n = 0;
    try {
      n = inbox_.ReadFrom(fd_.Get(), size_t{1} << 20);
    } catch (const rt::IOException&) {
      n = 0;
    }
    if (n < 0) break;
    if (n == 0) {
      closed_ = true;
      break;
    }
    const std::string_view unread = inbox_.Unread().View();
    // The inbox may still hold the start of an unfinished message, so only the last n bytes are
    // new: with 10 bytes unread before and 6 just read, the copy starts at 10.
    transcript_.append(unread.substr(unread.size() - static_cast<size_t>(n)));
  }
  // Done after the end of the stream as well, so messages sent just before a close are still
  // delivered.
  rt::WorkerIPCSocket::ParseMessages(inbox_, messages_);
  return !closed_;
}

std::optional<std::string> Connection::Take() {
  if (messages_.empty()) return std::nullopt;
  std::string message = messages_.front().ToStdString();
  messages_.pop_front();
  return message;
}

bool Connection::WaitReadable(Clock::time_point deadline) const {
  return PollUntil(fd_.Get(), POLLIN, deadline);
}

std::optional<std::string> Connection::Next(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto message = Take()) return message;
    // The last read may have brought both a message and the end of the stream, hence one more
    // Take.
    if (!Pump()) return Take();
    if (auto message = Take()) return message;
    if (!WaitReadable(deadline)) return std::nullopt;
  }
}

bool Connection::Quiet(Clock::duration wait) {
  const size_t before = transcript_.size();
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline && !closed_) {
    if (WaitReadable(deadline)) Pump();
    // Compares raw bytes, so even part of a message breaks the quiet, while messages read earlier
    // but not yet taken do not.
    if (transcript_.size() != before) return false;
  }
  return transcript_.size() == before && !closed_;
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error result; SIGPIPE would end the whole test
    // program.
    const ssize_t n = send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Each wait gets a fresh kTimeout, so the limit is on a stall and not on the whole transfer.
    if (!PollUntil(fd_.Get(), POLLOUT, Clock::now() + kTimeout)) return false;
  }
  return true;
}

bool Connection::SendBytewise(std::string_view bytes, Clock::duration pause) {
  for (const char c : bytes) {
    if (!Send(std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

bool Connection::Receive(size_t count, size_t perCall, Clock::duration timeout) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    // Never asks for more than is still missing, so later bytes stay in the socket. That lets a
    // test leave the worker with a full send buffer.
    const ssize_t n = recv(fd_.Get(), bytes.data() + got, std::min(perCall, count - got), 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!WaitReadable(Clock::now() + timeout)) break;
  }
  bytes.resize(got);
  // Bytes that came before a failure are kept too, so later reads continue the stream in order.
  // closed_ is not set here; the next Pump meets the end itself.
  transcript_ += bytes;
  inbox_.Append(bytes);
  rt::WorkerIPCSocket::ParseMessages(inbox_, messages_);
  return got == count;
}

Process::Process(const std::string& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Only 0, 1 and 2 go to the worker, whatever this process inherited, so
  // that a descriptor limit set for it counts from there.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group whose id is the child's pid, which is what lets the destructor
  // signal the group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask is inherited, so one blocked in the test would stay blocked in the worker.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::string sh = "sh";
  std::string dashC = "-c";
  char* args[] = {sh.data(), dashC.data(), const_cast<char*>(command.c_str()), nullptr};
  // posix_spawn returns its error number and does not report it through errno.
  const int rc = posix_spawn(&pid_, "/bin/sh", &actions, &attributes, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  // A pidfd becomes readable when the process ends, so poll can wait for the end with a time
  // limit, which waitpid cannot.
  exitFd_ = rt::Fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  EXPECT_TRUE(exitFd_.Valid()) << "pidfd_open: " << std::strerror(errno);
}

Process::~Process() {
  if (pid_ < 0 || exit_) return;
  kill(-pid_, SIGTERM);
  // Jobs have sessions of their own, out of reach of a signal to this group, so the worker gets 2
  // s to end them before SIGKILL.
  if (!WaitExit(2s)) {
    kill(-pid_, SIGKILL);
    WaitExit(kTimeout);
  }
  // Whatever else is left in the group.
  kill(-pid_, SIGKILL);
}

std::optional<int> Process::WaitExit(Clock::duration timeout) {
  // A process can be reaped only once, so later calls return the remembered result.
  if (exit_ || pid_ < 0) return exit_;
  if (!PollUntil(exitFd_.Get(), POLLIN, Clock::now() + timeout)) return std::nullopt;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // The system keeps the low 8 bits of an exit code, so -1 arrives as 255; an end by SIGKILL,
  // signal 9, gives 1009.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return exit_;
}

bool Process::Running() {
  return !WaitExit(0ms).has_value();
}

std::string WorkerTest::MakeFolders(const std::string& relative) {
  std::string path = dir.Path();
  size_t start = 0;
  // "a/b/worker.sock" creates "a" and "a/b"; the last part is only added to the returned path. A
  // folder that already exists fails the test.
  for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    path += '/';
    path += relative.substr(start, slash - start);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
  }
  return path + "/" + relative.substr(start);
}

void WorkerTest::ListenAndStart(const std::string& relative, const StartOptions& options) {
  const std::string path = MakeFolders(relative);
  listening = Listen(path);
  StartWith(SocketArgument(path), options);
}

void WorkerTest::StartWith(const std::string& argument, const StartOptions& options) {
  // The prelude is not quoted, because the same shell must run it: a limit it sets then holds for
  // the executable.
  std::string command = options.prelude + ShellQuote(options.exe) + " " + ShellQuote(argument);
  for (const std::string& extra : options.extra) {
    command += ' ';
    command += ShellQuote(extra);
  }
  worker = std::make_unique<Process>(command);
}

std::string WorkerTest::WorkerSaid() const {
  std::istringstream lines(ReadFile(StderrPath()));
  std::string said;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("==", 0) != 0) said += line + "\n";
  }
  return said;
}

std::unique_ptr<Connection> WorkerTest::Accept(Clock::duration timeout) {
  if (!listening.Valid()) return nullptr;
  const auto deadline = Clock::now() + timeout;
  // Watching the worker's end as well stops the wait as soon as it dies. Without a worker the
  // descriptor is -1, which poll ignores.
  pollfd items[2] = {{listening.Get(), POLLIN, 0}, {worker ? worker->ExitFd() : -1, POLLIN, 0}};
  while (poll(items, 2, MillisecondsLeft(deadline)) < 0 && errno == EINTR) {
  }
  // A worker that connected and ended at once still left its connection.
  if (items[0].revents == 0 && !PollUntil(listening.Get(), POLLIN, Clock::now())) return nullptr;
  rt::Fd fd(accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.Valid()) return nullptr;
  return std::make_unique<Connection>(std::move(fd));
}

void WorkerTest::ExpectStaysUntilClosed(Connection& connection) {
  EXPECT_TRUE(connection.Quiet());
  EXPECT_TRUE(worker->Running());
  const auto start = Clock::now();
  connection.Close();
  // WaitExit allows more time than kPromptly, so a slow worker still has its exit code checked and
  // fails only the time check.
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_LT(Clock::now() - start, kPromptly);
}

std::optional<std::string> WorkerTest::Run(Connection& connection, std::string_view job) {
  if (!connection.Send(Frame("JRUN", job))) return std::nullopt;
  // Gives whatever message comes next, a report as well as a verdict, so earlier ones such as the
  // request must have been taken before.
  return connection.Next();
}

}  // namespace e2e

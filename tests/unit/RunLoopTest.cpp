#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "RuntimeFixture.h"
#include "app/App.h"
#include "platform/Fd.h"

namespace {

class RunLoopTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    char dir[] = "/tmp/runloop-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/sock";
    app_ = std::make_shared<app::App>();
    rt::RuntimeRegisterConsoleAppObject(app_, false);
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    RuntimeFixture::TearDown();
  }

  rt::Fd Listen() {
    rt::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd.Get(), 1), 0);
    return fd;
  }

  int64_t Run(const std::string& argument) {
    return app_->Event_Run(rt::Array<rt::String>({rt::String("vintrel"), rt::String(argument)}));
  }

  long Turns() const { return std::count(trace.begin(), trace.end(), "DoEvents"); }

  std::string dir_;
  std::string path_;
  std::shared_ptr<app::App> app_;
};

// Nothing listens: the failure arrives in the first pass, and the loop,
// which tests the flag only after a turn, stops after exactly that one.
TEST_F(RunLoopTest, AFailedConnectionEndsTheLoopAfterItsFirstTurn) {
  EXPECT_EQ(Run(path_), 0);
  EXPECT_EQ(Turns(), 1);
  EXPECT_EQ(quits, (std::vector<int64_t>{-1}));
  ASSERT_NE(app_->Worker1, nullptr);
  EXPECT_TRUE(app_->Worker1->Quitting);
  EXPECT_NE(app_->Worker1->CommController, nullptr);
}

// The parent takes the request and closes: the loop turns until the close
// is seen, ends with the quit, and the job handler stays in place.
TEST_F(RunLoopTest, TurnsUntilTheParentClosesThenReturnsZero) {
  rt::Fd listener = Listen();
  std::string received;
  std::thread parent([&] {
    rt::Fd peer(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[64];
    while (received.size() < 16) {
      const ssize_t n = read(peer.Get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  // The argument's "//" is the path's space-free spelling; here it has none.
  EXPECT_EQ(Run(path_), 0);
  parent.join();
  EXPECT_EQ(received, std::string("PMWKRQST\0\0\0\0\0\0\0\0", 16));
  EXPECT_GE(Turns(), 2);
  EXPECT_EQ(quits, (std::vector<int64_t>{-1}));
  EXPECT_TRUE(app_->Worker1->Quitting);
}

TEST_F(RunLoopTest, AMissingArgumentRaisesBeforeAnyTurn) {
  EXPECT_THROW(app_->Event_Run(rt::Array<rt::String>({rt::String("vintrel")})),
               rt::OutOfBoundsException);
  EXPECT_EQ(Turns(), 0);
  ASSERT_NE(app_->Worker1, nullptr);
  EXPECT_EQ(app_->Worker1->CommController, nullptr);
}

}  // namespace

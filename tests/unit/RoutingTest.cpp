/*
 * Checks where an exception ends up once application code has raised it. A table of cases runs a
 * body through the application's exception handling and compares three things: what comes out, how
 * often the application's own handler ran, and how often the last resort ran. Those last two
 * counts come from TestApp and from the hooks that RuntimeFixture sets before each test. The later
 * tests cover the free helper, which hands runtime exceptions back as pointers, and the handler of
 * the real App, whose quits are recorded.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "RuntimeFixture.h"
#include "app/App.h"
#include "platform/ConsoleApplication.h"

namespace {

enum class HandlerDoes { kReturnFalse, kReturnTrue, kRaise };

// An application whose UnhandledException handler does what the test says
// and counts its calls.
class TestApp : public rt::ConsoleApplication {
 public:
  static bool Handle(rt::Object& self, const rt::RuntimeException& /*error*/) {
    // The cast holds because this handler stands in TestApp's own record, so self is a TestApp.
    auto& app = static_cast<TestApp&>(self);
    // Counted before the raise, so a handler that throws still shows as one call.
    ++app.handled;
    if (app.does == HandlerDoes::kRaise) throw rt::OutOfBoundsException("from the handler", 2);
    return app.does == HandlerDoes::kReturnTrue;
  }
  // The runtime finds the handler through this event table, which kRecord links to the class, and
  // not through a virtual method.
  static constexpr rt::EventRecord kEvents[] = {
      {"Run", {}}, {"UnhandledException", rt::ExceptionEventHandler{&Handle}}};
  static constexpr rt::ClassRecord kRecord = {
      "TestApp", &ConsoleApplication::kRecord, {}, kEvents, {}, {}};
  const rt::ClassRecord& Record() const override { return kRecord; }

  HandlerDoes does = HandlerDoes::kReturnFalse;
  int handled = 0;
};

// This subclass and the next check that the end exceptions are recognised by kind, derived classes
// included, not by exact type.
class SubEnd : public rt::EndException {
 public:
  using EndException::EndException;
};
class SubThreadEnd : public rt::ThreadEndException {
 public:
  using ThreadEndException::ThreadEndException;
};

struct RoutingCase {
  const char* name;
  std::function<void()> body;
  HandlerDoes does;
  // The two passing outcomes are told apart by type: std::logic_error comes from the body,
  // OutOfBoundsException from the handler. The body in that last case raises NilObjectException,
  // so the check shows that the handler's exception replaces it.
  enum Outcome { kReturns, kPassesForeign, kPassesHandlers } outcome;
  int handlerCalls;
  int defaultCalls;
};

// RuntimeFixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class RoutingTest : public RuntimeFixture, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTest, RoutesByKindAndByTheHandlersOutcome) {
  const RoutingCase& c = GetParam();
  const auto app = std::make_shared<TestApp>();
  app->does = c.does;
  switch (c.outcome) {
    case RoutingCase::kReturns:
      EXPECT_NO_THROW(app->CallFunctionWithExceptionHandling(c.body));
      break;
    case RoutingCase::kPassesForeign:
      EXPECT_THROW(app->CallFunctionWithExceptionHandling(c.body), std::logic_error);
      break;
    case RoutingCase::kPassesHandlers:
      EXPECT_THROW(app->CallFunctionWithExceptionHandling(c.body), rt::OutOfBoundsException);
      break;
  }
  EXPECT_EQ(app->handled, c.handlerCalls);
  EXPECT_EQ(lastResorts, c.defaultCalls);
}

const auto kRaiseRuntime = [] { throw rt::NilObjectException("nil", 1); };

// The last two numbers are handler calls and last-resort calls. End exceptions and foreign ones
// give 0, 0. For a runtime exception, true from the handler settles it (1, 0), false adds the last
// resort but still returns (1, 1), and a raise passes on without it (1, 0).
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingTest,
    ::testing::Values(RoutingCase{"PlainReturn", [] {}, HandlerDoes::kReturnFalse,
                                  RoutingCase::kReturns, 0, 0},
                      RoutingCase{"NotARuntimeException", [] { throw std::logic_error("foreign"); },
                                  HandlerDoes::kReturnFalse, RoutingCase::kPassesForeign, 0, 0},
                      RoutingCase{"EndException", [] { throw rt::EndException(); },
                                  HandlerDoes::kReturnFalse, RoutingCase::kReturns, 0, 0},
                      RoutingCase{"ThreadEndException", [] { throw rt::ThreadEndException(); },
                                  HandlerDoes::kReturnFalse, RoutingCase::kReturns, 0, 0},
                      RoutingCase{"SubclassOfEnd", [] { throw SubEnd(); },
                                  HandlerDoes::kReturnFalse, RoutingCase::kReturns, 0, 0},
                      RoutingCase{"SubclassOfThreadEnd", [] { throw SubThreadEnd(); },
                                  HandlerDoes::kReturnFalse, RoutingCase::kReturns, 0, 0},
                      RoutingCase{"HandlerReturnsTrue", kRaiseRuntime, HandlerDoes::kReturnTrue,
                                  RoutingCase::kReturns, 1, 0},
                      RoutingCase{"HandlerReturnsFalse", kRaiseRuntime, HandlerDoes::kReturnFalse,
                                  RoutingCase::kReturns, 1, 1},
                      RoutingCase{"HandlerRaises", kRaiseRuntime, HandlerDoes::kRaise,
                                  RoutingCase::kPassesHandlers, 1, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

using ExceptionHelperTest = RuntimeFixture;

// Unlike the application's method, this helper gives the end exceptions back as well. The unary
// plus turns each lambda into a plain function pointer, which gives the braced list one element
// type.
TEST_F(ExceptionHelperTest, GivesBackEveryRuntimeExceptionAndPassesOthersOn) {
  EXPECT_EQ(rt::CallFunctionWithExceptionHandling([](void*) {}, nullptr), nullptr);
  for (auto raise :
       {+[](void*) { throw rt::EndException(); }, +[](void*) { throw rt::ThreadEndException(); },
        +[](void*) { throw rt::IOException("io", 5); }}) {
    const std::exception_ptr e = rt::CallFunctionWithExceptionHandling(raise, nullptr);
    // Fatal on purpose, because rethrowing a null exception_ptr is undefined.
    ASSERT_NE(e, nullptr);
    EXPECT_THROW(std::rethrow_exception(e), rt::RuntimeException);
  }
  EXPECT_THROW(rt::CallFunctionWithExceptionHandling(
                   [](void*) { throw std::runtime_error("foreign"); }, nullptr),
               std::runtime_error);
}

using AppHandlerTest = RuntimeFixture;

TEST_F(AppHandlerTest, WithoutAJobHandlerRaisesNilObject) {
  app::App object;
  EXPECT_THROW(object.Event_UnhandledException(rt::OutOfBoundsException()), rt::NilObjectException);
  EXPECT_TRUE(quits.empty());
}

// The quit hook records the code and returns, so the handler goes on to its own result of false.
TEST_F(AppHandlerTest, WithoutAConnectionQuitsAtOnceWithMinusOne) {
  app::App object;
  object.Worker1 = std::make_shared<jobs::vintrel>();
  EXPECT_FALSE(object.Event_UnhandledException(rt::OutOfBoundsException()));
  EXPECT_EQ(quits, (std::vector<int64_t>{-1}));
}

}  // namespace

/*
 * Runs a job's text as a shell command and turns the exit code into the verdict string. The
 * constant tables describe the class to the runtime: the event table leads through a plain
 * function to the member that does the work, and the class record ties the tables to the parent's
 * record.
 */
#include "jobs/vintrel.h"

#include <memory>

#include "platform/Shell.h"

namespace jobs {

namespace {

// The cast is unchecked, so self must really be a vintrel.
rt::String JobRunThunk(rt::Object& self, const rt::String& jobText) {
  return static_cast<vintrel&>(self).Event_JobRun(jobText);
}

// Only JobRun carries a handler; the other four entries leave theirs empty.
constexpr rt::EventRecord kEvents[] = {
    {"Error", {}},
    {"JobCompleted", {}},
    {"JobProgressed", {}},
    {"JobRequested", {}},
    {"JobRun", rt::TextEventHandler{&JobRunThunk}},
};

constexpr rt::MemberRecord kMethods[] = {
    {"Constructor", "()"},
    {"GenerateUUID", "(braces As Boolean) As String"},
    {"SendJobCompleted", "(verdict As String)"},
    {"SendProgress", "(text As String)"},
    {"Start", "()"},
    {"Stop", "()"},
    {"Connect", "(socketPath As String, thread As WorkerThread)"},
    {"Create", "() As Worker"},
    {"Log", "(text As String)"},
    {"RaiseError", "(text As String)"},
    {"RaiseJobCompleted", "(verdict As String)"},
    {"RaiseJobProgressed", "(text As String)"},
    {"RaiseJobRequested", "() As String"},
    {"RaiseJobRun", "(jobText As String) As String"},
    {"SendError", "()"},
    {"Event_JobRun", "(jobText As String) As String"},
    {"IsEventImplemented", "(eventName As String) As Boolean"},
};

constexpr rt::AttributeRecord kAttributes[] = {{"DefaultEvent", "JobRun"}};

}  // namespace

const rt::ClassRecord vintrel::kRecord = {"vintrel", &rt::Worker::kRecord,           kMethods,
                                          kEvents,   rt::Worker::kRecord.properties, kAttributes};

rt::String vintrel::Event_JobRun(const rt::String& jobText) {
  // Created first, on every road, and released on every road by its owner.
  const auto shell = std::make_unique<rt::Shell>();
  // Empty text gets its own verdict before any command is executed.
  if (rt::Len(jobText) <= 0) return rt::String(kNoJobData);
  const rt::String command = rt::DefineEncoding(jobText, rt::Encodings::UTF8);
  shell->SetTimeOut(kTimeOutMs);
  shell->Execute(command);
  if (shell->ExitCode() == 0) return rt::String(kSuccess);
  // Any nonzero exit code lands here. The output follows the marker and line end, so 100,000,000
  // bytes printed before `exit 1` give a verdict of 100,000,007.
  return (rt::String(kFailed) + rt::EndOfLine) + shell->Result();
}

bool vintrel::IsEventImplemented(const rt::String& eventName) const {
  return rt::RuntimeIsEventHandled(*this, "vintrel", eventName.View());
}

}  // namespace jobs

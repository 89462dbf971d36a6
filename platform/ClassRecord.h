// Class records: plain static data that tell the runtime a class's name,
// superclass, members and event handlers. Raising an event looks its handler
// up here; nothing else is reflected.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "platform/Array.h"
#include "platform/RuntimeException.h"
#include "platform/String.h"

namespace rt {

class Object;

// Handler shapes, one per event signature that the framework's classes use.
using TextEventHandler = String (*)(Object& self, const String& argument);
using RunEventHandler = int64_t (*)(Object& self, const Array<String>& arguments);
using ExceptionEventHandler = bool (*)(Object& self, const RuntimeException& error);
using PlainEventHandler = void (*)(Object& self);
using EventHandler = std::variant<std::monostate, TextEventHandler, RunEventHandler,
                                  ExceptionEventHandler, PlainEventHandler>;

struct MemberRecord {
  std::string_view name;
  std::string_view signature;  // or the type, for a property
};

struct EventRecord {
  std::string_view name;
  EventHandler handler;  // std::monostate: declared but not implemented
};

struct AttributeRecord {
  std::string_view name;
  std::string_view value;
};

struct ClassRecord {
  std::string_view name;
  const ClassRecord* super = nullptr;
  std::span<const MemberRecord> methods;
  std::span<const EventRecord> events;  // inherited events included, in table order
  std::span<const MemberRecord> properties;
  std::span<const AttributeRecord> attributes;

  // The event's row, or nullptr when the class declares no such event.
  const EventRecord* FindEvent(std::string_view event) const {
    for (const EventRecord& e : events) {
      if (e.name == event) return &e;
    }
    return nullptr;
  }
  bool IsEventImplemented(std::string_view event) const {
    const EventRecord* e = FindEvent(event);
    return e != nullptr && !std::holds_alternative<std::monostate>(e->handler);
  }
};

// The root of the framework's reference-counted objects.
class Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;
  virtual const ClassRecord& Record() const = 0;
};

// The handler of `event` on `self`'s class if it has the shape `Handler`.
template <class Handler>
Handler FindHandler(const Object& self, std::string_view event) {
  const EventRecord* e = self.Record().FindEvent(event);
  if (e == nullptr) return nullptr;
  const Handler* h = std::get_if<Handler>(&e->handler);
  return h != nullptr ? *h : nullptr;
}

// Raises a text event: an event without a handler yields the empty string.
inline String RaiseTextEvent(Object& self, std::string_view event, const String& argument) {
  const TextEventHandler h = FindHandler<TextEventHandler>(self, event);
  return h != nullptr ? h(self, argument) : String();
}

// Whether `event` is implemented for `self` as an object of the class
// named `className`, one of its class's records or their superclasses'.
inline bool RuntimeIsEventHandled(const Object& self, std::string_view className,
                                  std::string_view event) {
  for (const ClassRecord* r = &self.Record(); r != nullptr; r = r->super) {
    if (r->name == className) return r->IsEventImplemented(event);
  }
  return false;
}

// A Nil reference used: raises NilObjectException.
template <class T>
T& Deref(const std::shared_ptr<T>& p) {
  if (!p) throw NilObjectException("Nil object used", 0);
  return *p;
}

}  // namespace rt

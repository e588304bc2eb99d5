// A stand-in for the CoreGraphics and CoreFoundation entry points the macOS input backend
// loads, built as a shared library on Linux. Its answers are scripted by the test through the
// standin_* functions; CoreFoundation objects are small counted records so the test can check
// that every object the backend created or copied was released.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct Object {
  enum Kind { String, Number, Dictionary, Array } kind = String;
  int refs = 1;
  std::string text;
  std::int64_t number = 0;
  std::vector<std::pair<const Object*, const Object*>> entries;  // dictionary
  std::vector<const Object*> items;                              // array
};

std::set<Object*> g_live;
std::set<int> g_keys_down;
std::set<unsigned> g_buttons_down;
// CGGetLastMouseDelta answers the last mouse event's delta, read as often as asked, until the
// next event; the event source counts the events of each type.
std::int32_t g_dx = 0, g_dy = 0;
std::map<std::uint32_t, std::uint32_t> g_event_counts;
int g_hide_calls = 0, g_show_calls = 0;
int g_associated = 1;

struct Window {
  long layer;
  std::string owner;
  std::string title;
  long pid;
};
std::vector<Window> g_windows;

Object* make(Object::Kind kind) {
  auto* o = new Object;
  o->kind = kind;
  g_live.insert(o);
  return o;
}

Object* string_object(const std::string& s) {
  Object* o = make(Object::String);
  o->text = s;
  return o;
}

Object* number_object(std::int64_t n) {
  Object* o = make(Object::Number);
  o->number = n;
  return o;
}

void release(const Object* o) {
  auto* obj = const_cast<Object*>(o);
  if (!g_live.count(obj) || --obj->refs > 0) return;
  g_live.erase(obj);
  for (auto& [k, v] : obj->entries) {
    release(k);
    release(v);
  }
  for (const Object* item : obj->items) release(item);
  delete obj;
}

}  // namespace

extern "C" {

// ---- scripting ------------------------------------------------------------------------------

void standin_reset() {
  g_keys_down.clear();
  g_buttons_down.clear();
  g_dx = g_dy = 0;
  g_event_counts.clear();
  g_hide_calls = g_show_calls = 0;
  g_associated = 1;
  g_windows.clear();
}
void standin_set_key(int mac_code, bool down) {
  if (down)
    g_keys_down.insert(mac_code);
  else
    g_keys_down.erase(mac_code);
}
void standin_set_button(unsigned button, bool down) {
  if (down)
    g_buttons_down.insert(button);
  else
    g_buttons_down.erase(button);
}
// One mouse event of `type` (5 moved, 6, 7 and 27 dragged with a button held) moving by dx, dy.
void standin_mouse_event(std::uint32_t type, std::int32_t dx, std::int32_t dy) {
  g_dx = dx;
  g_dy = dy;
  ++g_event_counts[type];
}
void standin_add_window(long layer, const char* owner, const char* title, long pid) {
  g_windows.push_back({layer, owner, title, pid});
}
int standin_hidden() { return g_hide_calls - g_show_calls; }
int standin_associated() { return g_associated; }
int standin_live_objects() { return static_cast<int>(g_live.size()); }

// ---- CoreGraphics ---------------------------------------------------------------------------

bool CGEventSourceKeyState(std::int32_t state, std::uint16_t key) {
  return state == 0 && g_keys_down.count(key);
}
bool CGEventSourceButtonState(std::int32_t state, std::uint32_t button) {
  return state == 0 && g_buttons_down.count(button);
}
void CGGetLastMouseDelta(std::int32_t* dx, std::int32_t* dy) {
  *dx = g_dx;
  *dy = g_dy;
}
std::uint32_t CGEventSourceCounterForEventType(std::int32_t state, std::uint32_t type) {
  return state == 0 ? g_event_counts[type] : 0;
}
std::int32_t CGDisplayHideCursor(std::uint32_t) {
  ++g_hide_calls;
  return 0;
}
std::int32_t CGDisplayShowCursor(std::uint32_t) {
  ++g_show_calls;
  return 0;
}
std::int32_t CGAssociateMouseAndMouseCursorPosition(std::uint32_t connected) {
  g_associated = connected ? 1 : 0;
  return 0;
}
const void* CGWindowListCopyWindowInfo(std::uint32_t options, std::uint32_t relative_to) {
  if (options != 0x11 || relative_to != 0) return nullptr;
  Object* list = make(Object::Array);
  for (const Window& w : g_windows) {
    Object* dict = make(Object::Dictionary);
    dict->entries.push_back({string_object("kCGWindowLayer"), number_object(w.layer)});
    dict->entries.push_back({string_object("kCGWindowOwnerName"), string_object(w.owner)});
    dict->entries.push_back({string_object("kCGWindowName"), string_object(w.title)});
    dict->entries.push_back({string_object("kCGWindowOwnerPID"), number_object(w.pid)});
    list->items.push_back(dict);
  }
  return list;
}

// ---- CoreFoundation -------------------------------------------------------------------------

long CFArrayGetCount(const void* array) {
  return static_cast<long>(static_cast<const Object*>(array)->items.size());
}
const void* CFArrayGetValueAtIndex(const void* array, long i) {
  return static_cast<const Object*>(array)->items.at(static_cast<std::size_t>(i));
}
const void* CFDictionaryGetValue(const void* dict, const void* key) {
  const auto* k = static_cast<const Object*>(key);
  for (auto& [name, value] : static_cast<const Object*>(dict)->entries) {
    if (name->text == k->text) return value;
  }
  return nullptr;
}
const void* CFStringCreateWithCString(const void*, const char* text, std::uint32_t) {
  return string_object(text);
}
std::uint8_t CFStringGetCString(const void* s, char* buf, long size, std::uint32_t) {
  const auto* o = static_cast<const Object*>(s);
  if (o->kind != Object::String || static_cast<long>(o->text.size()) >= size) return 0;
  std::memcpy(buf, o->text.c_str(), o->text.size() + 1);
  return 1;
}
std::uint8_t CFNumberGetValue(const void* n, int type, void* out) {
  const auto* o = static_cast<const Object*>(n);
  if (o->kind != Object::Number) return 0;
  if (type == 4)
    *static_cast<std::int64_t*>(out) = o->number;
  else if (type == 3)
    *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(o->number);
  else
    return 0;
  return 1;
}
void CFRelease(const void* o) { release(static_cast<const Object*>(o)); }

}  // extern "C"

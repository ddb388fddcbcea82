// Another program's window that takes a drop, run as a process of its own on the test's X
// server: it plays the target's side of one XDND drop in raw xcb and reads the files the way a
// file manager does, then reports on its standard output.
//
//   xdnd_drop_target <display> direct-save <address>   names <address> through XdndDirectSave0
//   xdnd_drop_target <display> files <folder>          asks for text/uri-list and copies each
//                                                      file at those addresses into <folder>
//
// Like a Qt program's drop, it waits 5 s for the source's answer and then gives up: it reports
// "gave-up after <ms> ms", tells the source the drop is finished and ends.
//
// Lines written: "ready" once the window is mapped, "accepted" once it has told the source
// that it takes the drag, then "proposal <name>" and "answer <letter>"
// (direct save) or "address <url>" per address (files), "answered after <ms> ms", and "done" or
// "failed <why>". The window covers (800, 600)-(900, 700).

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

xcb_connection_t* c = nullptr;
xcb_window_t window = 0;

xcb_atom_t atom(const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Event waitFor(const std::function<bool(const xcb_generic_event_t*)>& match, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if (match(e)) return {e, &std::free};
      std::free(e);
    }
    if (xcb_connection_has_error(c)) break;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return {nullptr, &std::free};
}

Event waitForMessage(xcb_atom_t type) {
  return waitFor(
      [type](const xcb_generic_event_t* e) {
        return (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
               reinterpret_cast<const xcb_client_message_event_t*>(e)->type == type;
      },
      std::chrono::seconds(60));
}

std::string readProperty(xcb_window_t w, xcb_atom_t property, bool remove) {
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
      xcb_get_property_reply(c, xcb_get_property(c, remove, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                             nullptr),
      &std::free);
  if (!r || r->type == XCB_ATOM_NONE) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

void send(xcb_window_t to, xcb_atom_t type, std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = to;
  m.type = type;
  size_t i = 0;
  for (uint32_t d : data) m.data.data32[i++] = d;
  xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  xcb_flush(c);
}

constexpr std::chrono::seconds kAnswerWait(5);  // as long as a Qt program waits for a drop's data

// Asks the drag's source for the selection in a type; the answer's bytes, or none. Gives up,
// as a Qt program does, when the answer has not come within its wait (`gaveUp` then).
bool convert(xcb_atom_t type, uint32_t time, std::string* out, bool* gaveUp) {
  const xcb_atom_t reply = atom("TAVIK_DROP_REPLY");
  const auto asked = Clock::now();
  xcb_convert_selection(c, window, atom("XdndSelection"), type, reply, time);
  xcb_flush(c);
  auto notify = waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY; },
                        kAnswerWait);
  const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  *gaveUp = !notify;
  std::printf(notify ? "answered after %lld ms\n" : "gave-up after %lld ms\n", waited);
  std::fflush(stdout);
  if (!notify) return false;
  if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_ATOM_NONE) return false;
  *out = readProperty(window, reply, true);
  return true;
}

int fail(const char* why) {
  std::printf("failed %s\n", why);
  std::fflush(stdout);
  return 1;
}

std::string fromFileUrl(const std::string& url) {
  std::string path = url.rfind("file://", 0) == 0 ? url.substr(7) : url;
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out += static_cast<char>(std::strtol(path.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage");
  const std::string mode = argv[2], arg = argv[3];
  c = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(c)) return fail("no display");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  window = xcb_generate_id(c);
  const uint32_t values[] = {1, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 800, 600, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const uint32_t version = 5;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("XdndAware"), XCB_ATOM_ATOM, 32, 1, &version);
  xcb_map_window(c, window);
  xcb_flush(c);
  if (!waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_MAP_NOTIFY; },
               std::chrono::seconds(20)))
    return fail("not mapped");
  std::printf("ready\n");
  std::fflush(stdout);

  const xcb_atom_t copy = atom("XdndActionCopy");
  auto position = waitForMessage(atom("XdndPosition"));
  if (!position) return fail("no position message");
  const xcb_window_t source = reinterpret_cast<xcb_client_message_event_t*>(position.get())->data.data32[0];
  send(source, atom("XdndStatus"), {window, 1, 0, 0, copy});
  std::printf("accepted\n");
  std::fflush(stdout);
  auto drop = waitForMessage(atom("XdndDrop"));
  if (!drop) return fail("no drop");
  const uint32_t time = reinterpret_cast<xcb_client_message_event_t*>(drop.get())->data.data32[2];

  if (mode == "direct-save") {
    const xcb_atom_t directSave = atom("XdndDirectSave0");
    std::printf("proposal %s\n", readProperty(source, directSave, false).c_str());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, directSave, atom("text/plain"), 8,
                        static_cast<uint32_t>(arg.size()), arg.data());
    std::string answer;
    bool gaveUp = false;
    if (!convert(directSave, time, &answer, &gaveUp) && !gaveUp) return fail("no answer to the direct-save request");
    std::printf("answer %s\n", answer.c_str());
  } else {
    std::string list;
    bool gaveUp = false;
    if (!convert(atom("text/uri-list"), time, &list, &gaveUp) && !gaveUp) return fail("no addresses");
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      std::printf("address %s\n", line.c_str());
      const std::filesystem::path from = fromFileUrl(line);
      std::error_code ec;
      std::filesystem::copy(from, std::filesystem::path(arg) / from.filename(),
                            std::filesystem::copy_options::recursive, ec);
      if (ec) return fail(("copy " + from.string() + ": " + ec.message()).c_str());
    }
  }
  send(source, atom("XdndFinished"), {window, 1, copy});
  std::printf("done\n");
  std::fflush(stdout);
  xcb_disconnect(c);
  return 0;
}

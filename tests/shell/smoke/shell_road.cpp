// A new user's whole road through the real program: the real start-up,
// shell, command table and packed page, on a fresh data folder, with the
// account key in the private keyring and the account on the test mailbox
// server over hybrid TLS on loopback. The only test-made part is the
// platform of the command table, whose HTTPS client also trusts the test
// server's authority.
//
// The driver acts in the page as a person would (typing into fields,
// clicking buttons and boxes) and waits on what the page shows, each wait
// with a limit; the whole run has a time limit and the web process a crash
// handler. Each screen is kept as a PNG in the light and the dark scheme.
// On the way two people write to the user from the invite, and a send to
// one of them that the network holds must end in that conversation alone,
// whatever the user types into the other's meanwhile.
// Any failed check ends the run with status 1; the window's close at the
// end ends it with the shell's status 0.
//
// The held send waits across two of the page's polling runs, and the
// window then lives on across two more: about a minute of the run, which
// --short-holds leaves out.
//
// Usage: shell_road ARTIFACT_FOLDER [--short-holds]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app_id.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/key_store.hpp"
#include "app/platform.hpp"
#include "net/server_text.hpp"
#include "shell/app_main.hpp"
#include "tests/shell/smoke/account_driver.hpp"
#include "tests/shell/smoke/page_driver.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::shell {
PageAssets smoke_page_assets();
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Typed as a person would, with a letter outside ASCII on the way through
// the channel and the fonts.
constexpr std::string_view kUserName = "Zoë Adler";
constexpr std::string_view kHybridGroup = "X25519MLKEM768";

struct Road {
  fs::path artifacts;
  fs::path downloads;
  fs::path account_file;
  std::unique_ptr<qv::test::MailboxTestServer> server;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> answered;
  std::string invite;
  std::vector<fs::path> invite_shots;
  // The driver is about to kill the web process: its end is no failure.
  bool crash_expected = false;
  qv::shell::test::SendGate send_gate;
  // Whether the held send waits across polling runs, and the window lives
  // on across more of them after its answer.
  bool long_holds = true;
  std::vector<qv::shell::test::Peer> peers;
  std::vector<std::function<void()>> steps;
  std::size_t next_step = 0;
};

Road road;

using qv::shell::test::check;
using qv::shell::test::give_up;
using qv::shell::test::js_text;
using qv::shell::test::Peer;
using qv::shell::test::received_by;
using qv::shell::test::wait_outside;

void next() {
  if (qv::shell::test::run_next_step(road.steps, road.next_step)) return;
  if (qv::shell::test::failed_checks() > 0) give_up("road checks failed");
  std::cout << "the whole road passed; closing the window" << std::endl;
  gtk_window_close(road.window);
}

void in_page(const std::string& body, std::function<void(std::string)> done) {
  qv::shell::test::run_in_page(road.view, body, std::move(done));
}

// Whether `text` is `groups` groups of four characters from `alphabet`,
// joined by `separator`.
bool grouped(std::string_view text, std::size_t groups, char separator, std::string_view alphabet) {
  constexpr std::size_t kGroupSize = 4;
  if (text.size() != groups * (kGroupSize + 1) - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool at_separator = i % (kGroupSize + 1) == kGroupSize;
    if (at_separator ? text[i] != separator : alphabet.find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// What the page shows, for a failure report: the shown screen and panel and
// every non-empty error line and note.
constexpr char kDescribePage[] = R"js(
  const shown = (sel) => [...document.querySelectorAll(sel)].filter((e) => !e.hidden)
      .map((e) => e.id).join(',');
  const lines = [...document.querySelectorAll('.error, .note')]
      .filter((e) => e.textContent !== '').map((e) => e.textContent);
  return 'screen [' + shown('.screen') + '] panel [' + shown('.panel') + '] lines ' +
      JSON.stringify(lines) + ' body ' + document.body.textContent.trim().slice(0, 200);
)js";

// Waits for `condition` in the page; a wait in vain says what the page shows.
void wait_in_page(std::string condition, std::string what, std::function<void()> then) {
  qv::shell::test::wait_in_page(road.view, std::move(condition), std::move(what), std::move(then),
                                kDescribePage);
}

// The page has applied its style and drawn it: fonts loaded and two frames
// gone by since.
constexpr char kSettled[] = R"js(
  await document.fonts.ready;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
)js";

std::string scheme_is(bool dark) {
  return std::string(kSettled) + "return matchMedia('(prefers-color-scheme: dark)').matches === " +
         (dark ? "true;" : "false;");
}

void set_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
}

// Keeps the view as road-NAME-light.png and road-NAME-dark.png, then goes
// back to the light scheme.
std::function<void()> keep_screens(std::string name) {
  return [name] {
    const fs::path light = road.artifacts / ("road-" + name + "-light.png");
    const fs::path dark = road.artifacts / ("road-" + name + "-dark.png");
    if (name == "invite") road.invite_shots = {light, dark};
    wait_in_page(scheme_is(false), "the light scheme on " + name, [name, light, dark] {
      qv::shell::test::keep_view_png(road.view, light, [name, light, dark](bool written) {
        check(written, "kept " + name + " in the light scheme", light.string());
        set_dark(true);
        wait_in_page(scheme_is(true), "the dark scheme on " + name, [name, dark] {
          qv::shell::test::keep_view_png(road.view, dark, [name, dark](bool kept) {
            check(kept, "kept " + name + " in the dark scheme", dark.string());
            set_dark(false);
            wait_in_page(scheme_is(false), "the light scheme again", next);
          });
        });
      });
    });
  };
}

constexpr char kShownScreens[] =
    "[...document.querySelectorAll('.screen')].filter((s) => !s.hidden).map((s) => s.id).join()";
constexpr char kShownPanels[] =
    "[...document.querySelectorAll('.panel')].filter((p) => !p.hidden).map((p) => p.id).join()";

void first_run() {
  wait_in_page(
      std::string("return ") + kShownScreens + " === 'welcome';", "the welcome screen", [] {
        std::cout << "start-up: welcome screen shown "
                  << static_cast<int>(qv::shell::test::seconds_since_exec() * 1000)
                  << " ms after exec" << std::endl;
        check(road.answered == std::vector<std::string>{"status"},
              "nothing but status is called before the user acts");
        check(std::string_view(gtk_window_get_title(road.window)) == "Quorvantis", "window title");
        next();
      });
}

// Types the name, opens "Advanced", types the test server's address and
// presses "Create account".
void create_account() {
  const std::string body = "const name = " + js_text(kUserName) +
                           ";\n"
                           "const mailbox = " +
                           js_text(road.server->base_url()) + ";\n" + R"js(
    const type = (field, text) => {
      field.focus();
      field.value = text;
      field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
    };
    const form = document.getElementById('create-form');
    const submit = form.querySelector('button[type=submit]');
    // Without a name the browser's own check stops the submit: the button
    // never becomes busy. A busy button keeps its focus: it is marked, not disabled.
    const busy = () => submit.disabled || submit.getAttribute('aria-disabled') === 'true';
    submit.click();
    const emptyBusy = busy();
    type(document.getElementById('create-name'), name);
    form.querySelector('details summary').click();
    type(document.getElementById('create-mailbox'), mailbox);
    submit.click();
    return JSON.stringify({ emptyBusy, busy: busy(),
        open: form.querySelector('details').open });
  )js";
  in_page(body, [](std::string result) {
    constexpr std::string_view kExpected = R"({"emptyBusy":false,"busy":true,"open":true})";
    check(std::string_view(result) == kExpected,
          "no submit without a name; the mailbox field is under Advanced; Create account is "
          "disabled while it runs",
          result);
    next();
  });
}

void recovery_key_shown() {
  const std::string shown = std::string("return ") + kShownScreens +
                            " === 'recovery' && "
                            "document.getElementById('recovery-key').textContent !== '';";
  wait_in_page(shown, "the recovery key screen", [] {
    in_page("return document.getElementById('recovery-key').textContent;", [](std::string key) {
      // 32 bytes in base32: 13 groups of four.
      check(grouped(key, 13, '-', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
            "the recovery key is shown in its groups", key);
      check(fs::exists(road.account_file), "the account file is written in the data folder",
            road.account_file.string());
      const auto stored = qv::app::account_key_entry().read();
      check(stored.has_value() && stored->has_value() && !(*stored)->empty(),
            "the account key is in the keyring");
      next();
    });
  });
}

// What the page loaded again after the crash shows: the recovery screen with
// the key shown before, the box still to tick, and nothing asked of the back
// end but the status and the key.
void check_recovery_screen_back(std::string key, std::size_t before) {
  const std::string body = std::string("return JSON.stringify({ shown: ") + kShownScreens +
                           R"js(,
      key: document.getElementById('recovery-key').textContent,
      ticked: document.getElementById('recovery-ok').checked,
      done: document.getElementById('recovery-done').disabled });
  )js";
  in_page(body, [key, before](std::string result) {
    const auto shown = nlohmann::json::parse(result, nullptr, false);
    if (shown.is_discarded()) give_up("the page after the crash: " + result);
    check(shown["shown"] == "recovery", "after a crash the recovery screen is back", result);
    check(shown["key"] == key, "with the same recovery key", result);
    check(shown["ticked"] == false && shown["done"] == true,
          "the box is still to tick before Start chatting", result);
    const std::vector<std::string> asked(
        road.answered.begin() + static_cast<std::ptrdiff_t>(before), road.answered.end());
    check(asked == std::vector<std::string>{"status", "recovery"},
          "the page loaded again asked for the status and the key", nlohmann::json(asked).dump());
    next();
  });
}

// The web process stops while the recovery screen is up, before the box is
// ticked; the page is loaded again and chooses a screen.
void crash_on_recovery() {
  in_page("return document.getElementById('recovery-key').textContent;", [](std::string key) {
    const std::size_t before = road.answered.size();
    road.crash_expected = true;
    qv::shell::test::kill_web_processes();
    const std::string chosen = std::string("const shown = ") + kShownScreens +
                               ";\n"
                               "return shown !== '' && (shown !== 'recovery' || "
                               "document.getElementById('recovery-key').textContent !== '');";
    wait_outside([] { return !road.crash_expected; }, "the end of the web process",
                 [key, before, chosen] {
                   wait_in_page(chosen, "a screen after the crash",
                                [key, before] { check_recovery_screen_back(key, before); });
                 });
  });
}

void save_backup() {
  in_page("document.getElementById('recovery-backup').click(); return 'clicked';", [](std::string) {
    wait_in_page(
        "return document.getElementById('recovery-note').textContent.startsWith('Saved "
        "to ');",
        "the backup's note", [] {
          in_page(
              "return document.getElementById('recovery-note').textContent;", [](std::string note) {
                const fs::path saved = note.substr(std::string("Saved to ").size());
                check(saved.parent_path() == road.downloads && saved.extension() == ".qvbackup" &&
                          fs::exists(saved) && fs::file_size(saved) > 0,
                      "the backup is saved in the Downloads folder", note);
                next();
              });
        });
  });
}

// Ticks the box and presses "Start chatting", which stays disabled until then.
void start_chatting() {
  const std::string body = R"js(
    const done = document.getElementById('recovery-done');
    const before = done.disabled;
    document.getElementById('recovery-ok').click();
    const after = done.disabled;
    done.click();
    return JSON.stringify({ before, after });
  )js";
  in_page(body, [](std::string result) {
    constexpr std::string_view kExpected = R"({"before":true,"after":false})";
    check(std::string_view(result) == kExpected,
          "Start chatting is enabled only once the box is ticked", result);
    next();
  });
}

void main_screen_shown() {
  const std::string shown = std::string("return ") + kShownScreens + " === 'app' && " +
                            kShownPanels +
                            " === 'p-empty' && "
                            "document.getElementById('me-name').textContent !== '';";
  wait_in_page(shown, "the main screen with the empty panel", [] {
    const std::string body = R"js(
      const text = (id) => document.getElementById(id).textContent;
      return JSON.stringify({ name: text('me-name'), id: text('me-id'),
          key: text('recovery-key'), offline: document.getElementById('offline').hidden,
          line: document.querySelector('#p-empty .empty-line').textContent,
          rows: document.getElementById('contact-list').children.length });
    )js";
    in_page(body, [](std::string result) {
      const auto shown_now = nlohmann::json::parse(result, nullptr, false);
      if (shown_now.is_discarded()) give_up("the main screen's state: " + result);
      check(shown_now["name"] == kUserName, "the sidebar shows the name", result);
      check(grouped(shown_now["id"].get<std::string>(), 4, ' ', "0123456789abcdef"),
            "the sidebar shows the short id", result);
      check(shown_now["key"] == "", "the recovery key is gone from the page");
      check(shown_now["offline"] == true, "no offline notice");
      check(shown_now["line"] == "No conversations yet. Share your invite to start one.",
            "the empty panel's line");
      check(shown_now["rows"] == 0, "no conversations in the list");
      next();
    });
  });
}

void polling_reaches_mailbox() {
  wait_outside([] { return road.server->counters().fetches >= 1; },
               "the polling loop's first fetch from the mailbox",
               [] {
                 check(true, "the polling loop fetched from the mailbox");
                 next();
               });
}

void open_invite() {
  in_page("document.querySelector('.actions [data-panel=invite]').click(); return 'clicked';",
          [](std::string) {
            const std::string shown =
                std::string("return ") + kShownPanels +
                " === 'p-invite' && document.getElementById('invite-link').textContent !== '' "
                "&& document.querySelector('#invite-qr svg') !== null;";
            wait_in_page(shown, "the invite panel with its link and QR code", [] {
              const std::string body = R"js(
                const qr = document.getElementById('invite-qr');
                const usable = (b) => !b.disabled && b.getAttribute('aria-disabled') !== 'true';
                const box = qr.querySelector('svg').getBoundingClientRect();
                return JSON.stringify({ link: document.getElementById('invite-link').textContent,
                    qrShown: !qr.hidden, qrWidth: Math.round(box.width),
                    copy: usable(document.getElementById('invite-copy')),
                    renew: usable(document.getElementById('invite-new')),
                    note: document.getElementById('invite-note').textContent });
              )js";
              in_page(body, [](std::string result) {
                const auto shown_now = nlohmann::json::parse(result, nullptr, false);
                if (shown_now.is_discarded()) give_up("the invite panel's state: " + result);
                road.invite = shown_now["link"].get<std::string>();
                check(road.invite.starts_with("https://qvnt.me/s#") &&
                          road.invite.size() > std::string_view("https://qvnt.me/s#").size(),
                      "the invite link is shown", road.invite);
                check(shown_now["qrShown"] == true && shown_now["qrWidth"] == 200,
                      "the QR code is shown 200 pixels wide", result);
                check(shown_now["copy"] == true && shown_now["renew"] == true,
                      "Copy link and Make a new link are enabled");
                check(shown_now["note"] == "", "the invite note is empty");
                next();
              });
            });
          });
}

// What a camera would read from the QR code on the screen, in both schemes.
// The reader's complaints about the missing system bus are dropped.
void scan_invite_screens() {
  for (const fs::path& shot : road.invite_shots) {
    const std::string path = shot.string();
    const char* argv[] = {"zbarimg", "--raw", "-q", path.c_str(), nullptr};
    char* out = nullptr;
    char* complaints = nullptr;
    int status = -1;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &out, &complaints, &status, &error);
    std::string read = out != nullptr ? out : "";
    g_free(out);
    g_free(complaints);
    if (!ran) {
      read = std::string("zbarimg did not run: ") + error->message;
      g_clear_error(&error);
    }
    while (!read.empty() && read.back() == '\n') read.pop_back();
    check(ran && status == 0 && read == road.invite,
          "the QR code on the screen reads as the link: " + shot.filename().string(), read);
  }
  next();
}

void mailbox_spoke_hybrid() {
  const auto requests = road.server->requests();
  std::string other;
  for (const auto& request : requests) {
    if (request.tls_group != kHybridGroup) other = request.path + " over " + request.tls_group;
  }
  check(!requests.empty() && other.empty(), "every mailbox request came over the hybrid group",
        other);
  check(road.server->counters().publications >= 1, "the invite was published on the mailbox");
  next();
}

// A hostile mailbox server refuses a new invite link with 24 KB of text, a
// long run of it without a break: the note quotes one short line of it and
// wraps, and the page never scrolls sideways, wide or narrow. Kept in both
// schemes at the start size and at the smallest.
void refused_with_a_long_text() {
  std::string text(3000, 'x');
  text += '\n';
  while (text.size() < 24 * 1024) text += "a long line of server text. ";
  // Making a new link revokes the old one (a failure there is let go), then
  // publishes the new one.
  road.server->fail_next(500, text, "/v1/dir/", 2);
  in_page("document.getElementById('invite-new').click(); return 'clicked';", [](std::string) {
    wait_in_page(
        "return document.getElementById('invite-note').textContent.startsWith(\"Couldn't\");",
        "the refused link's note", [] {
          in_page(
              "return document.getElementById('invite-note').textContent;", [](std::string note) {
                const std::string expected =
                    "Couldn't make a new link: mailbox: 500 " +
                    std::string(qv::net::kServerTextExcerptColumns - 1, 'x') + "\u2026";
                check(note == expected, "the note quotes one short line of the server's text",
                      note.substr(0, 80) + "... (" + std::to_string(note.size()) + " bytes)");
                next();
              });
        });
  });
}

// A script line that finds the row of the contact named `name` as `row`.
std::string row_named(std::string_view name) {
  return "const row = [...document.querySelectorAll('#contact-list .contact')].find((r) => "
         "r.querySelector('.name').textContent === " +
         js_text(name) + ");\n";
}

// A condition: the conversation of the contact named `name` is shown.
std::string chat_open(std::string_view name) {
  return "document.getElementById('chat-name').textContent === " + js_text(name) +
         " && !document.getElementById('p-chat').hidden";
}

// Changes what the message field holds the way a keyboard's input would:
// an 8 in it, if any, becomes a 9 (a time put right), and `text` is typed
// at its end.
std::string type_message(std::string_view text) {
  return "const field = document.getElementById('compose');\n"
         "field.value = field.value.replace('8', '9') + " +
         js_text(text) +
         ";\n"
         "field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' }));\n";
}

constexpr std::string_view kBobText = "see you at 8, Bob";
constexpr std::string_view kCarolText = "hi Carol";

Peer& peer_named(std::string_view name) {
  for (Peer& peer : road.peers) {
    if (peer.name == name) return peer;
  }
  give_up("no peer " + std::string(name));
}

// Bob and Carol each add the user's invite and write first; the page's next
// polling run brings both requests.
void peers_write() {
  for (const std::string name : {"Bob", "Carol"}) {
    road.peers.push_back(qv::shell::test::peer_writes(name, *road.server, road.invite));
  }
  in_page("window.dispatchEvent(new Event('focus')); return 'focused';", [](std::string) {
    wait_in_page("return document.querySelectorAll('#contact-list .contact').length === 2;",
                 "both requests in the list", next);
  });
}

std::function<void()> accept_request(std::string name) {
  return [name] {
    in_page(row_named(name) + "row.click(); return 'opened';", [name](std::string) {
      wait_in_page("return " + chat_open(name) + " && !document.getElementById('chat-request').hidden;",
                   name + "'s request", [name] {
                     in_page("document.getElementById('req-accept').click(); return 'accepted';",
                             [name](std::string) {
                               wait_in_page("return !document.getElementById('composer').hidden;",
                                            name + "'s composer", next);
                             });
                   });
    });
  };
}

// The user sends to Bob over a network that holds the send, then opens Carol.
void slow_send_to_bob() {
  road.send_gate.close();
  in_page(row_named("Bob") + "row.click(); return 'opened';", [](std::string) {
    wait_in_page("return " + chat_open("Bob") + ";", "Bob's conversation", [] {
      in_page(type_message(kBobText) +
                  "document.getElementById('composer').requestSubmit(); return 'sent';",
              [](std::string) {
                wait_outside([] { return road.send_gate.waiting() == 1; }, "the send to Bob on its way",
                             next);
              });
    });
  });
}

// Carol's conversation shows Carol's own empty draft and offers Send; the
// user edits what the field shows and writes to Carol while Bob's send
// still waits.
void carol_while_bob_waits() {
  in_page(row_named("Carol") + "row.click(); return 'opened';", [](std::string) {
    wait_in_page("return " + chat_open("Carol") + ";", "Carol's conversation", [] {
      const std::string body = R"js(
        const field = document.getElementById('compose');
        const send = document.querySelector('#composer [type=submit]');
        return JSON.stringify({ field: field.value,
            send: !send.disabled && send.getAttribute('aria-disabled') !== 'true' });
      )js";
      in_page(body, [](std::string result) {
        constexpr std::string_view kExpected = R"({"field":"","send":true})";
        check(std::string_view(result) == kExpected,
              "Carol's conversation shows an empty field and Send while Bob's send waits", result);
        in_page(type_message(kCarolText) + "return 'typed';", [](std::string) { next(); });
      });
    });
  });
}

// The page's polling runs answered so far: one every 15 s while the window
// is shown.
std::size_t polling_runs() {
  return static_cast<std::size_t>(std::ranges::count(road.answered, "sync"));
}

// Lets two polling runs of the page come and go while the driver says
// nothing to the page. Between them the channel lies unused for longer than
// WebKit keeps the JavaScript context of its messages (ten seconds without
// a message), so WebKit lets go of the context that served the calls
// before the wait: a call held across it outlives the context it came in,
// and the window must outlive the context of the calls made around an
// answer. A sanitizer run, whose instrumentation stops at WebKit, leaves
// the wait out.
std::function<void()> across_two_polling_runs(std::string what) {
  return [what] {
    if (!road.long_holds) {
      next();
      return;
    }
    const std::size_t until = polling_runs() + 2;
    const auto started = Clock::now();
    wait_outside([until] { return polling_runs() >= until; }, "two polling runs " + what,
                 [what, started] {
                   const auto waited =
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
                   std::cout << "two polling runs " << what << " took " << waited.count() << " ms"
                             << std::endl;
                   next();
                 });
  };
}

// Bob's send fails at the mailbox: the failure stays with Bob, and Carol's
// field keeps what was typed for Carol, which Enter sends to Carol alone.
void bob_fails_then_enter_at_carol() {
  road.server->fail_next(503, "try again later", "/v1/d/");
  road.send_gate.open();
  wait_in_page(row_named("Bob") + "return row.querySelector('.preview').textContent.startsWith('Not sent');",
               "Bob's row telling of the failure", [] {
                 const std::string body = R"js(
                   return JSON.stringify({ field: document.getElementById('compose').value,
                       line: document.getElementById('send-error').textContent });
                 )js";
                 in_page(body, [](std::string result) {
                   constexpr std::string_view kExpected = R"({"field":"hi Carol","line":""})";
                   check(std::string_view(result) == kExpected,
                         "Carol's field keeps Carol's text and no failure of Bob's", result);
                   in_page("document.getElementById('compose').dispatchEvent(new KeyboardEvent("
                           "'keydown', { key: 'Enter', bubbles: true, cancelable: true })); "
                           "return 'pressed';",
                           [](std::string) {
                             wait_in_page(
                                 "return [...document.querySelectorAll('#messages .bubble')]"
                                 ".some((b) => b.textContent === " +
                                     js_text(kCarolText) + ");",
                                 "Carol's message sent", next);
                           });
                 });
               });
}

void each_got_their_own() {
  const auto carol = received_by(peer_named("Carol"));
  const auto bob = received_by(peer_named("Bob"));
  check(carol == std::vector<std::string>{std::string(kCarolText)},
        "Carol received her own text and nothing of Bob's", nlohmann::json(carol).dump());
  check(bob.empty(), "Bob received nothing", nlohmann::json(bob).dump());
  in_page(row_named("Bob") + "row.click(); return 'opened';", [](std::string) {
    wait_in_page("return " + chat_open("Bob") + ";", "Bob's conversation again", [] {
      const std::string body = R"js(
        return JSON.stringify({ field: document.getElementById('compose').value,
            line: document.getElementById('send-error').textContent });
      )js";
      in_page(body, [](std::string result) {
        const auto shown = nlohmann::json::parse(result, nullptr, false);
        if (shown.is_discarded()) give_up("Bob's conversation: " + result);
        check(shown["field"] == kBobText, "Bob's text waits in Bob's field", result);
        check(shown["line"].get<std::string>().starts_with("Not sent: mailbox: 503"),
              "with its failure", result);
        next();
      });
    });
  });
}

// Bob's kept text goes again over the slow network while the user types on
// and puts the caret back into the new words. The send's success takes the
// sent text out of the field as an edit of it: the caret stays where the
// user put it, and undo brings the text back as it was typed.
void typing_on_while_bob_sends() {
  road.send_gate.close();
  const std::string start = R"js(
    const field = document.getElementById('compose');
    field.focus();
    document.getElementById('composer').requestSubmit();
    field.setSelectionRange(field.value.length, field.value.length);
    document.execCommand('insertText', false, ' or 10');
    field.setSelectionRange(field.value.length - 3, field.value.length - 3);
    return 'typed';
  )js";
  in_page(start, [](std::string) {
    wait_outside([] { return road.send_gate.waiting() == 1; }, "Bob's send on its way again", [] {
      road.send_gate.open();
      wait_in_page("return document.getElementById('compose').value === ' or 10';",
                   "the sent text out of Bob's field", [] {
                     const std::string body = R"js(
                       const field = document.getElementById('compose');
                       const caret = [field.selectionStart, field.selectionEnd];
                       document.execCommand('undo');
                       return JSON.stringify({ caret, undone: field.value });
                     )js";
                     in_page(body, [](std::string result) {
                       const std::string expected = R"({"caret":[3,3],"undone":)" +
                                                    js_text(std::string(kBobText) + " or 10") +
                                                    "}";
                       check(result == expected,
                             "the caret stays where it was put; undo brings the sent text back",
                             result);
                       next();
                     });
                   });
    });
  });
}

constexpr char kNoSidewaysScroll[] = R"js(
  const page = document.scrollingElement;
  const note = document.getElementById('invite-note');
  return page.scrollWidth <= page.clientWidth && note.scrollWidth <= note.clientWidth;
)js";

std::function<void()> at_size(int width, int height) {
  return [width, height] {
    gtk_window_resize(road.window, width, height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string sized = std::string(kSettled) +
                              "return innerWidth === " + std::to_string(width) +
                              " && innerHeight === " + std::to_string(height) + ";";
    wait_in_page(sized, "the window at " + size, [size] {
      in_page(std::string(kSettled) + kNoSidewaysScroll, [size](std::string fits) {
        check(fits == "true", "the page does not scroll sideways at " + size, fits);
        next();
      });
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_holds = argc == 3 && std::string_view(argv[2]) == "--short-holds";
  if (argc != 2 && !short_holds) {
    std::cerr << "usage: shell_road ARTIFACT_FOLDER [--short-holds]\n";
    return 2;
  }
  road.long_holds = !short_holds;
  qv::shell::test::need_private_keyring();
  road.artifacts = argv[1];
  // No user folders are configured: the backup goes to $HOME/Downloads,
  // which does not exist yet.
  const char* home = std::getenv("HOME");
  if (home == nullptr || g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) != nullptr ||
      fs::exists(fs::path(home) / "Downloads")) {
    give_up("the home must have no Downloads folder and no configured user folders");
  }
  road.downloads = fs::path(home) / "Downloads";
  road.account_file = qv::shell::test::fresh_account_file();

  road.server = std::make_unique<qv::test::MailboxTestServer>();
  road.server->start();
  const qv::app::Platform platform = qv::shell::test::user_platform(*road.server);

  road.steps = {[] {
                  set_dark(false);
                  first_run();
                },
                keep_screens("welcome"),
                create_account,
                recovery_key_shown,
                crash_on_recovery,
                save_backup,
                keep_screens("recovery"),
                start_chatting,
                main_screen_shown,
                polling_reaches_mailbox,
                keep_screens("main"),
                open_invite,
                keep_screens("invite"),
                scan_invite_screens,
                mailbox_spoke_hybrid,
                peers_write,
                accept_request("Bob"),
                accept_request("Carol"),
                slow_send_to_bob,
                carol_while_bob_waits,
                across_two_polling_runs("while Bob's send waits"),
                bob_fails_then_enter_at_carol,
                across_two_polling_runs("after the answers"),
                each_got_their_own,
                keep_screens("slow-send"),
                typing_on_while_bob_sends,
                open_invite,
                refused_with_a_long_text,
                at_size(1000, 700),
                keep_screens("long-error-1000x700"),
                at_size(380, 480),
                keep_screens("long-error-380x480")};

  qv::shell::ShellHooks hooks;
  hooks.window_created = [](GtkWindow* window, WebKitWebView* view) {
    road.window = window;
    road.view = view;
    qv::shell::test::start_driving(view);
  };
  hooks.answered = [](std::string_view command, std::string_view) {
    const bool first = road.answered.empty();
    road.answered.emplace_back(command);
    if (first) next();
  };
  hooks.web_process_ended = [](std::string_view reason) {
    if (!road.crash_expected) give_up("the web process " + std::string(reason));
    road.crash_expected = false;
  };
  qv::shell::app_main(qv::shell::smoke_page_assets(),
                      qv::shell::test::sends_through(platform, road.send_gate),
                      std::move(hooks));
}

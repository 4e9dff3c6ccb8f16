/* Following a service that announces its objects with signals of its own,
 * against a python-dbusmock mock in both shapes: a path alone
 * (DeviceAdded (o), GetDevices () -> ao) and a path among other values
 * (SessionNew (so), ListSessions () -> a(susso)). The first read and its
 * races, the signals that change nothing, malformed replies, a restart,
 * ending the follower from its own functions.
 *
 * Runs in the proxy mode HALVIX_TEST_PROXY_MODE names ("lean", else the
 * default one).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>
#include <halvix-testkit.h>
#include <halvix-testkit.hpp>

#include "follow-common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace halvix::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr char kBusName[] = "org.example.Announcer";
constexpr char kManager[] = "/org/example/Manager";
constexpr char kItem[] = "org.example.Item";  /* the followed objects' interface */
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// Followed objects get ids from 100 to 1099 (kFirstId + kIds - 1). Id 1, which make_plugin() sets
// up, and the tree follower's range from 2000 lie outside it.
constexpr int  kFirstId = 100;
constexpr int  kIds = 1000;


/* How a service announces its objects. The Python expressions make the
 * signal's arguments and the reply's element of the path p. */
struct Shape {
  const char *name;
  const char *interface;
  const char *added;
  const char *removed;
  // Position of the path among the signal's arguments, counted from 0. follow_with() passes it for
  // both the added and the removed signal, so the two must carry the same arguments.
  guint       signal_index;
  const char *method;
  const char *reply_signature;
  // Position of the path inside one struct of the reply's array. In (susso) the path is the fifth
  // field, hence 4; where the array holds plain paths it is 0.
  guint       enumerate_index;
  const char *signal_signature;
  // Python that may refer to p, so whatever code it is pasted into must have set p first.
  const char *signal_args;
  const char *element;
  const char *prefix;  /* of the objects' paths */
};

const Shape kDevices = {
  "Devices", "org.example.Devices", "DeviceAdded", "DeviceRemoved", 0, "GetDevices", "ao", 0,
  "o", "[dbus.ObjectPath(p)]", "dbus.ObjectPath(p)", "/org/example/Manager/dev",
};
/* Sessions live outside the manager's path: any path is followed. */
const Shape kSessions = {
  "Sessions", "org.example.Sessions", "SessionNew", "SessionRemoved", 1, "ListSessions",
  "a(susso)", 4, "so", "[p.rsplit('/', 1)[1], dbus.ObjectPath(p)]",
  "dbus.Struct((p.rsplit('/', 1)[1], dbus.UInt32(1000), 'user', 'seat0', dbus.ObjectPath(p)), "
  "signature='susso')",
  "/org/example/session/c",
};

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not found again. indented() relies on this when it replaces a newline with a newline and spaces,
// which would otherwise never end. The searched text must not be empty.
void
replace_all (std::string &text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size ()))
    text.replace (at, from.size (), to);
}

/* One change of the service's objects: act ('add', 'remove', or 'resend':
 * the added signal again) on p, with its signal. */
constexpr char kApply[] = R"PY(if act == 'add':
    objs.append(p)
    self.AddObject(p, '@ITEM@', {}, [])
elif act == 'remove':
    objs.remove(p)
    self.RemoveObject(p)
self.EmitSignal('@IFACE@', '@REMOVED@' if act == 'remove' else '@ADDED@', '@SIG@', @ARGS@)
)PY";

// The code must end with a newline. With two spaces, "a\nb\n" first becomes "  a\n  b\n  ", and
// the cut at the end takes off the indentation that the last newline gained. Without that newline
// the cut would take characters of the code itself.
std::string
indented (const std::string &code, const std::string &by)
{
  std::string out = by + code;
  replace_all (out, "\n", "\n" + by);
  return out.substr (0, out.size () - by.size ());
}

// Fixture that joins a mocked service, a plugin and one follower. What the plugin reports is
// appended to log as text, in the order of arrival, and the tests compare that log with the lines
// built by added_line() and removed_line(). The usual order is to change the mock's objects, call
// follow(), then wait for the log to reach a length.
class SignalFollowTest : public testkit::Test {
 protected:
  ~SignalFollowTest () override
  {
    // The plugin goes before the mock, so the service does not vanish under a live follower. The
    // log and the counter are still alive here, as members are destroyed after this body. The
    // pointer is null when a test ended before make_plugin().
    if (plugin_ != nullptr)
      halvix_plugin_dbus_destroy (plugin_);
    halvix_test_mock_free (mock_);
  }

  // The mock is made here and not in a constructor, because shape() is virtual and a base
  // constructor would not reach the override of a derived fixture.
  void SetUp () override
  {
    testkit::Test::SetUp ();
    mock_ = halvix_test_mock_new (bus (), kBusName, kManager, shape ().interface);
    ASSERT_TRUE (start_mock ());
  }

  virtual const Shape &shape () const { return kDevices; }

  // Fills the shape's names and expressions into a piece of Python. @ARGS@ and @ELEMENT@ expand to
  // expressions over p, so the code around them has to define p.
  std::string python (const char *code) const
  {
    std::string text = code;
    const Shape &s = shape ();
    replace_all (text, "@ITEM@", kItem);
    replace_all (text, "@IFACE@", s.interface);
    replace_all (text, "@ADDED@", s.added);
    replace_all (text, "@REMOVED@", s.removed);
    replace_all (text, "@SIG@", s.signal_signature);
    replace_all (text, "@ARGS@", s.signal_args);
    replace_all (text, "@ELEMENT@", s.element);
    return text;
  }

  /* Starts the mock with its control methods and the enumeration
   * (@enumeration: Python of the method's body; NULL, the objects' list
   * with the changes queued by at_reply() around it). */
  bool start_mock (const char *enumeration = nullptr, const char *reply_signature = nullptr)
  {
    testkit::Error error;
    const std::string apply = python (kApply);
    // The list hangs on the mock object itself, so that Change and the enumeration, which run as
    // separate pieces of code, work on the same objects. setdefault creates it at the first use.
    const std::string list = "objs = self.__dict__.setdefault('halvix_objects', [])\n";
    const std::string change = list + "act = args[0]\np = str(args[1])\n" + apply;
    // AtReply just stores the change as (fresh, act, path). Nothing happens to the objects and no
    // signal is sent until the enumeration runs.
    const std::string queue = "self.__dict__.setdefault('halvix_queue', []).append("
                              "(bool(args[0]), str(args[1]), str(args[2])))";
    // Fresh changes are applied before ret is built and the others after it, yet all of them emit
    // their signals inside the method body, ahead of the reply. With item 4 present and a queued
    // "add 5" that is not fresh, ret holds 4 alone, then 5 is appended and announced. ret is a
    // list of its own, so the late append does not reach it. Popping the queue makes the changes
    // happen for one reply.
    const std::string enumerate =
        list + "queued = self.__dict__.pop('halvix_queue', [])\n"
               "for fresh, act, p in queued:\n"
               "    if fresh:\n" + indented (apply, "        ") +
        python ("ret = [@ELEMENT@ for p in objs]\n") +
        "for fresh, act, p in queued:\n"
        "    if not fresh:\n" + indented (apply, "        ");
    // The chain stops at the first step that fails, so error describes that step. The mock has to
    // be started before methods can be added to it.
    const bool ok =
        halvix_test_mock_start (mock_, error) &&
        halvix_test_mock_add_method (mock_, kManager, HALVIX_TEST_MOCK_INTERFACE, "Change", "so",
                                     "", change.c_str (), error) &&
        halvix_test_mock_add_method (mock_, kManager, HALVIX_TEST_MOCK_INTERFACE, "AtReply",
                                     "bso", "", queue.c_str (), error) &&
        halvix_test_mock_add_method (
            mock_, kManager, shape ().interface, shape ().method, "",
            reply_signature != nullptr ? reply_signature : shape ().reply_signature,
            enumeration != nullptr ? enumeration : enumerate.c_str (), error);
    // A function that returns a value cannot use the ASSERT macros, so the reason is recorded here
    // and the caller's ASSERT_TRUE on the result ends the test.
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }

  // In the Devices shape path (5) is "/org/example/Manager/dev5", in the Sessions shape
  // "/org/example/session/c5".
  std::string path (int n) const { return shape ().prefix + std::to_string (n); }

  // The mock emits the signal within the method, so it is sent before this call is answered; tests
  // still have to wait for the plugin to report it. "remove" needs an object that was added, since
  // Python's list.remove raises an error otherwise and the call then counts as a failure.
  bool change (const char *act, int n)
  {
    testkit::Error error;
    GVariant *done = halvix_test_mock_call (mock_, kManager, "Change",
                                            g_variant_new ("(ss)", act, path (n).c_str ()), error);
    if (done == nullptr)
      ADD_FAILURE () << error;
    else
      g_variant_unref (done);
    return done != nullptr;
  }
  bool add (int n) { return change ("add", n); }
  bool remove (int n) { return change ("remove", n); }
  /* @act on @n when the next enumeration is answered: its signal before
   * the reply, the reply listing the change (@fresh) or not. */
  bool at_reply (const char *act, int n, bool fresh)
  {
    testkit::Error error;
    GVariant *done = halvix_test_mock_call (
        mock_, kManager, "AtReply", g_variant_new ("(bss)", fresh, act, path (n).c_str ()), error);
    if (done == nullptr)
      ADD_FAILURE () << error;
    else
      g_variant_unref (done);
    return done != nullptr;
  }

  /* The plugin: names fixed by id 1 on the manager's path, then the
   * follower of the shape's signals. */
  void make_plugin ()
  {
    plugin_ = halvix_plugin_dbus_new (producer_ref ());
    // The captureless callbacks below find the fixture through user_data, so it must be set before
    // the service can be reported as up.
    plugin_->user_data = this;
    plugin_->service_up = [] (HalvixPluginDbus *p) { self (p)->log.push_back ("up"); };
    plugin_->service_down = [] (HalvixPluginDbus *p) { self (p)->log.push_back ("down"); };
    if (lean_mode ())
      {
        ASSERT_TRUE (halvix_plugin_dbus_set_lean (plugin_, TRUE));
      }
    ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 1, kBusName, kManager, kItem,
                                                      kProperties));
  }
  // Returns the follower's number, or 0 when the plugin refuses. The fixture is passed as the data
  // of all three functions, so on_destroy counts on the same object whose log the other two fill.
  guint follow_with (const char *method, guint enumerate_index)
  {
    const Shape &s = shape ();
    return halvix_plugin_dbus_follow_signals (plugin_, kManager, s.interface, s.added,
                                              s.signal_index, s.removed, s.signal_index, method,
                                              enumerate_index, kFirstId, kIds, on_added,
                                              on_removed, this, on_destroy);
  }
  // Without enumeration a null method is passed, and the follower then learns of objects from
  // signals alone.
  void follow (bool enumerate = true)
  {
    make_plugin ();
    follower_ = follow_with (enumerate ? shape ().method : nullptr, shape ().enumerate_index);
    ASSERT_NE (follower_, 0u);
  }

  // Is content with n lines or more. A test that wants to show that nothing further came must also
  // call drain() and compare the whole log.
  bool wait_log (size_t n) { return wait_until ([&] { return log.size () >= n; }, "the reports"); }
  /* Waits until @n's addition is reported: everything the service sent
   * before it was handled. */
  bool wait_added (int n)
  {
    return wait_until ([&] {
      return std::any_of (log.begin (), log.end (), [&] (const std::string &line) {
        // The spaces on both sides make the path match as a whole, so waiting for dev1 is not
        // satisfied by a line about dev10.
        return line[0] == '+' && line.find (" " + path (n) + " ") != std::string::npos;
      });
    }, "an object's report");
  }

  // Id 100 and item 1 give "+100 /org/example/Manager/dev1 {'org.example.Devices': {}}". The one
  // interface listed is that of the signals, not kItem, and it has no properties, since the
  // signals carry none.
  std::string added_line (int id, int n) const
  {
    return "+" + std::to_string (id) + " " + path (n) + " {'" + shape ().interface + "': {}}";
  }
  std::string removed_line (int id, int n) const
  {
    return "-" + std::to_string (id) + " " + path (n);
  }
  /* The paths of the log's added lines, sorted. */
  std::vector<std::string> added_paths () const
  {
    std::vector<std::string> paths;
    for (const std::string &line : log)
      if (line[0] == '+')
        {
          // The path stands between the first and the second space of a line, and an object path
          // cannot contain a space itself. Ids and interfaces are left out, so the result does not
          // depend on the order of numbering.
          const size_t from = line.find (' ') + 1;
          paths.push_back (line.substr (from, line.find (' ', from) - from));
        }
    std::sort (paths.begin (), paths.end ());
    return paths;
  }

 public:
  HalvixTestMock          *mock_ = nullptr;
  HalvixPluginDbus        *plugin_ = nullptr;
  // Zero stands for no follower, as that is what the plugin returns for a refused request.
  guint                    follower_ = 0;
  // Holds "up" and "down" for the service, "+id path interfaces" for an added object and "-id
  // path" for a removed one.
  std::vector<std::string> log;
  int                      destroyed = 0;
  /* Run at the start of added/removed, once. */
  std::function<void ()>   in_added, in_removed;

 private:
  static SignalFollowTest *self (HalvixPluginDbus *plugin)
  {
    return static_cast<SignalFollowTest *> (plugin->user_data);
  }
  static void on_added (HalvixPluginDbus *plugin, int id, const gchar *path, GVariant *interfaces,
                        gpointer data)
  {
    auto *test = static_cast<SignalFollowTest *> (data);
    // The record must exist by the time the function is called, so that a user can call methods on
    // the new id from right inside it.
    const auto *record = static_cast<const HalvixPluginDbusConnection *> (
        g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
    EXPECT_TRUE (record != nullptr && record->method_proxy != nullptr) << "usable inside added";
    gchar *text = g_variant_print (interfaces, FALSE);
    test->log.push_back ("+" + std::to_string (id) + " " + path + " " + text);
    g_free (text);
    // The line is logged before the hook runs, so the log stays in order whatever the hook does.
    // std::exchange empties the member first, which makes the hook run once and lets it be set
    // anew from within.
    if (auto run = std::exchange (test->in_added, nullptr))
      run ();
  }
  static void on_removed (HalvixPluginDbus *, int id, const gchar *path, GVariant *interfaces,
                          gpointer data)
  {
    auto *test = static_cast<SignalFollowTest *> (data);
    // A follower of signals reports the whole object as gone, so no list of interfaces comes with
    // the removal.
    EXPECT_EQ (interfaces, nullptr);
    test->log.push_back ("-" + std::to_string (id) + " " + path);
    if (auto run = std::exchange (test->in_removed, nullptr))
      run ();
  }
  static void on_destroy (gpointer data) { static_cast<SignalFollowTest *> (data)->destroyed++; }
};

/* ---- In both shapes ------------------------------------------------------------------ */

class BothShapes : public SignalFollowTest, public testing::WithParamInterface<const Shape *> {
 protected:
  const Shape &shape () const override { return *GetParam (); }
};

// The log's first three lines are "up" and the two objects read from the list; what follows comes
// from signals. Item 3 is numbered 102 while items 1 and 2 still hold 100 and 101.
TEST_P (BothShapes, ReadsTheListAtAppearanceThenFollowsTheSignals)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  follow ();
  ASSERT_TRUE (wait_log (3));
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), added_line (101, 2)));

  ASSERT_TRUE (add (3));
  ASSERT_TRUE (wait_log (4));
  ASSERT_TRUE (remove (1));
  ASSERT_TRUE (wait_log (5));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre (added_line (102, 3), removed_line (100, 1)));
  // The removal takes the record away together with the report.
  EXPECT_FALSE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (100)));

  /* A followed id is a record like any other. */
  testkit::Error error;
  // Hello is added on the object's own path under kItem, the interface that make_plugin() fixed
  // with id 1. The call below names just the id and the method, so the answer, which contains the
  // path, shows that id 101 leads to item 2 with those names.
  ASSERT_TRUE (halvix_test_mock_add_method (mock_, path (2).c_str (), kItem, "Hello", "", "s",
                                            "ret = 'hi from ' + self.path", error)) << error;
  GError *call_error = nullptr;
  GVariant *reply = halvix_plugin_dbus_method_call (plugin_, 101, "Hello", nullptr, &call_error);
  ASSERT_NE (reply, nullptr) << call_error->message;
  gchar *text = g_variant_print (reply, FALSE);
  EXPECT_EQ (text, "('hi from " + path (2) + "',)");
  g_free (text);
  g_variant_unref (reply);
}

/* Arguments of the added and removed signals that name no object: none
 * at the index, or a string where the path should be. */
std::vector<GVariant *>
malformed_arguments (const Shape &s)
{
  // Gives () and (s) for Devices, and (), (ss) and (o) for Sessions. The values are returned
  // floating, so the caller has to sink them.
  std::vector<GVariant *> out;
  out.push_back (g_variant_new_tuple (nullptr, 0));
  std::vector<GVariant *> strings;
  // Runs up to and including signal_index, so the tuple is long enough and what is wrong is the
  // type at that position, not its absence.
  for (guint i = 0; i <= s.signal_index; i++)
    strings.push_back (g_variant_new_string ("/org/example/Manager/dev9"));
  out.push_back (g_variant_new_tuple (strings.data (), strings.size ()));
  if (s.signal_index > 0)  /* a path, at the wrong place */
    {
      GVariant *only = g_variant_new_object_path ("/org/example/Manager/dev9");
      out.push_back (g_variant_new_tuple (&only, 1));
    }
  return out;
}

TEST_P (BothShapes, RepeatsUnknownRemovalsOtherSignalsMalformedOnesAndOtherSendersChangeNothing)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  const Shape &s = shape ();
  // Item 1 is already followed under id 100, so announcing it again must neither report it nor use
  // up a number.
  ASSERT_TRUE (change ("resend", 1));
  testkit::Error error;
  /* A removal of an object never announced, another signal of the
   * interface with a path where the added one has it. */
  const std::string python_args = "p = '" + path (8) + "'\nself.EmitSignal('" +
                                  s.interface + "', '" + s.removed + "', '" + s.signal_signature +
                                  "', " + s.signal_args + ")\nself.EmitSignal('" + s.interface +
                                  "', 'Other', '" + s.signal_signature + "', " + s.signal_args +
                                  ")";
  ASSERT_TRUE (halvix_test_mock_add_method (mock_, kManager, HALVIX_TEST_MOCK_INTERFACE, "Odd",
                                            "", "", python_args.c_str (), error)) << error;
  GVariant *done = halvix_test_mock_call (mock_, kManager, "Odd", nullptr, error);
  ASSERT_NE (done, nullptr) << error;
  g_variant_unref (done);
  for (GVariant *args : malformed_arguments (s))
    {
      g_variant_ref_sink (args);  /* the kit consumes only a floating value */
      // The same tuple is sent under both names, which is why a reference is held across the two
      // calls.
      for (const char *signal : {s.added, s.removed})
        EXPECT_TRUE (halvix_test_mock_emit_signal (mock_, kManager, s.interface, signal, args,
                                                   error)) << error;
      g_variant_unref (args);
    }

  {
    /* Both, well formed, straight to the plugin's connection. */
    Spoofer spoofer (bus ());
    ASSERT_EQ (spoofer.error (), "");
    const auto args_for = [&] (int n) {
      const std::string p = path (n);
      return s.signal_index == 0 ? g_variant_new ("(o)", p.c_str ())
                                 : g_variant_new ("(so)", "c", p.c_str ());
    };
    // Item 6 would be new and item 1 is followed, so accepting either signal would show in the
    // log: one as an extra "+" line, the other as a "-" line.
    EXPECT_TRUE (spoofer.emit (kManager, s.interface, s.added, args_for (6)));
    EXPECT_TRUE (spoofer.emit (kManager, s.interface, s.removed, args_for (1)));
  }

  // Serves as a marker: its report shows that the service's earlier signals were handled. It must
  // get id 101, the number right after item 1, so none of the ignored signals took one.
  ASSERT_TRUE (add (2));  /* after all of the above */
  ASSERT_TRUE (wait_log (3));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), added_line (101, 2)));
  EXPECT_TRUE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (100)));
}

INSTANTIATE_TEST_SUITE_P (Shapes, BothShapes, testing::Values (&kDevices, &kSessions),
                          [] (const testing::TestParamInfo<const Shape *> &param) {
                            // The shape's name becomes the end of the test's name, as in
                            // Shapes/BothShapes.<test>/Devices.
                            return std::string (param.param->name);
                          });

/* ---- Signals that overtake the first reply ------------------------------------------ */

/* Item 4 is there before; the changes run while the enumeration is
 * answered, their signals sent before the reply. */
struct RaceCase {
  const char *name;
  struct Step {
    const char *act;
    int         n;
    bool        fresh;  /* the reply shows it */
  } steps[2];
  // Items that must be followed once the signals and the reply are both handled. A case with a
  // single step leaves the second entry of steps zeroed, with a null act.
  std::vector<int> followed;  /* at the end, item 7 aside */
};

// In the stale removal the reply is built while 4 is still there, then 4 is removed and signalled;
// the reply arrives last and lists 4, yet the signal wins and nothing is followed. In the case
// that adds and removes 5, the reply lists 4 and 5, but 5 is already gone by signal, which leaves
// 4.
const RaceCase kRaceCases[] = {
  {"AddedBeforeAReplyThatListsIt", {{"add", 5, true}}, {4, 5}},
  {"AddedBeforeAStaleReply", {{"add", 5, false}}, {4, 5}},
  {"RemovedBeforeAReplyWithoutIt", {{"remove", 4, true}}, {}},
  {"RemovedBeforeAStaleReplyThatStillListsIt", {{"remove", 4, false}}, {}},
  {"AddedAndRemovedBeforeAReplyThatListsIt", {{"add", 5, true}, {"remove", 5, false}}, {4}},
  {"AddedAgainBeforeAReplyThatListsIt", {{"resend", 4, true}, {"resend", 4, false}}, {4}},
};

// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void
PrintTo (const RaceCase &c, std::ostream *out)
{
  *out << c.name;
}

class Race : public SignalFollowTest,
             public testing::WithParamInterface<std::tuple<const Shape *, RaceCase>> {
 protected:
  const Shape &shape () const override { return *std::get<0> (GetParam ()); }
};

TEST_P (Race, EachObjectIsReportedOnceAndWhatCameFirstWins)
{
  const RaceCase &c = std::get<1> (GetParam ());
  ASSERT_TRUE (add (4));
  // Skips the zeroed second entry of the cases that have one step.
  for (const RaceCase::Step &step : c.steps)
    if (step.act != nullptr)
      {
        // The changes must be queued before follow(), because the first enumeration is the one
        // that carries them out.
        ASSERT_TRUE (at_reply (step.act, step.n, step.fresh));
      }
  follow ();
  ASSERT_TRUE (wait_log (1));
  // Item 7 comes after the race and is reported in all cases, which gives the test something to
  // wait for even where nothing else is followed.
  ASSERT_TRUE (add (7));
  ASSERT_TRUE (wait_added (7));
  drain ();
  std::vector<std::string> expected;
  for (const int n : c.followed)
    expected.push_back (path (n));
  expected.push_back (path (7));
  std::sort (expected.begin (), expected.end ());
  // Compares all added lines, not a set, so an object reported twice, by its signal and by the
  // reply, would fail here.
  EXPECT_THAT (added_paths (), ElementsAreArray (expected));
  // An object that is gone before the first reply is handled was never reported as added, so its
  // removal has to stay silent as well.
  EXPECT_EQ (std::count_if (log.begin (), log.end (), [] (const std::string &l) { return l[0] == '-'; }),
             0);
  // The one besides the followed objects is id 1, the plugin's own connection.
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1 + expected.size ());
}

// Two shapes times six cases give twelve tests, with names such as Devices_AddedBeforeAStaleReply.
INSTANTIATE_TEST_SUITE_P (
    FirstRead, Race,
    testing::Combine (testing::Values (&kDevices, &kSessions), testing::ValuesIn (kRaceCases)),
    [] (const testing::TestParamInfo<std::tuple<const Shape *, RaceCase>> &param) {
      return std::string (std::get<0> (param.param)->name) + "_" + std::get<1> (param.param).name;
    });

/* ---- Appearances ----------------------------------------------------------------------- */

TEST_F (SignalFollowTest, ARestartRemovesEveryObjectBeforeServiceDownAndReusedPathsAreNewObjects)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  follow ();
  ASSERT_TRUE (wait_log (3));
  halvix_test_mock_kill (mock_);
  // Six lines are the three from before, two removals and "down". The removals come first, so a
  // user still gets to clean up per object before hearing that the service is gone.
  ASSERT_TRUE (wait_log (6));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre (removed_line (100, 1), removed_line (101, 2), "down"));
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1u);

  /* The plugin sees the new owner only once the test's context runs: by
   * then the mock has its methods and item 1 again. */
  ASSERT_TRUE (start_mock ());
  // Added before the plugin has seen the new owner, so this one is found by the enumeration,
  // whereas item 2 below arrives as a signal.
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (wait_log (8));
  ASSERT_TRUE (add (2));  /* a signal, on the new owner */
  ASSERT_TRUE (wait_log (9));
  // The paths are the same as before the restart, but the ids go on with 102 and 103 instead of
  // returning to 100 and 101, so an old id cannot be mistaken for the new object.
  EXPECT_THAT (std::vector<std::string> (log.begin () + 6, log.end ()),
               ElementsAre ("up", added_line (102, 1), added_line (103, 2)));
}

TEST_F (SignalFollowTest, WithoutAnEnumerationTheSignalsAloneAreFollowed)
{
  ASSERT_TRUE (add (1));
  follow (false);
  ASSERT_TRUE (wait_log (1));
  // Item 1 existed before the follower did, and without an enumeration it was not learned of, so
  // its removal must not be reported.
  ASSERT_TRUE (remove (1));  /* never known */
  ASSERT_TRUE (add (2));
  ASSERT_TRUE (wait_log (2));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 2)));
  testkit::Error error;
  EXPECT_EQ (halvix_test_mock_count_calls (mock_, kManager, kDevices.method, error), 0) << error;
}

/* ---- Replies that list nothing ------------------------------------------------------ */

struct ReplyCase {
  const char *name;
  const char *signature;
  const char *code;
  // Passed as the enumerate index, so a case can be wrong through its index even when the reply
  // itself is well formed.
  guint       index;
  // Text the warning must contain: the type of the reply that was received, or the name of the
  // D-Bus error.
  const char *warning;
};

// A plain path has no fields, so with "ao" any index but 0 is an error. For a(so), field 0 is a
// string and index 2 lies past the two fields. "aoao" is a reply of two values where one array is
// expected.
const ReplyCase kReplyCases[] = {
  {"StringsForPaths", "as", "ret = ['/org/example/Manager/dev1']", 0, "type (as)"},
  {"APathWithAnIndexPastIt", "ao", "ret = ['/org/example/Manager/dev1']", 1, "type (ao)"},
  {"AFieldThatIsNoPath", "a(so)", "ret = [('x', '/org/example/Manager/dev1')]", 0, "type (a(so))"},
  {"AnIndexPastTheStruct", "a(so)", "ret = [('x', '/org/example/Manager/dev1')]", 2,
   "type (a(so))"},
  {"NoArray", "o", "ret = '/org/example/Manager/dev1'", 0, "type (o)"},
  {"TwoValues", "aoao", "ret = (['/org/example/Manager/dev1'], [])", 0, "type (aoao)"},
  {"AnError", "ao", "raise dbus.exceptions.DBusException('no', name='org.example.Error.No')", 0,
   "org.example.Error.No"},
};

void
PrintTo (const ReplyCase &c, std::ostream *out)
{
  *out << c.name;
}

class BadReply : public SignalFollowTest, public testing::WithParamInterface<ReplyCase> {
 protected:
  // Calls the testkit's SetUp directly and passes over SignalFollowTest's, which would already
  // have started the mock with the regular enumeration.
  void SetUp () override
  {
    testkit::Test::SetUp ();
    mock_ = halvix_test_mock_new (bus (), kBusName, kManager, kDevices.interface);
    ASSERT_TRUE (start_mock (GetParam ().code, GetParam ().signature));
  }
};

TEST_P (BadReply, IsDroppedWithAWarningAndTheSignalsAreFollowed)
{
  // The capture starts before the plugin exists, so the warning cannot come too early to be seen.
  HalvixTestLogCapture *capture = halvix_test_log_capture_new (nullptr, G_LOG_LEVEL_WARNING);
  make_plugin ();
  follower_ = follow_with (kDevices.method, GetParam ().index);
  ASSERT_NE (follower_, 0u);
  ASSERT_TRUE (wait_until ([&] { return halvix_test_log_capture_n_messages (capture) > 0; },
                           "the warning"));
  const std::string warning = halvix_test_log_capture_message (capture, 0);
  EXPECT_THAT (warning, testing::HasSubstr ("GetDevices failed"));
  EXPECT_THAT (warning, testing::HasSubstr (GetParam ().warning));
  ASSERT_TRUE (add (2));
  ASSERT_TRUE (wait_log (2));
  drain ();
  // Item 2 gets id 100, the first number: the path dev1 that several of the replies mention was
  // not followed in any form.
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 2)));
  // One bad reply gives one warning; the signal that is handled afterwards adds none.
  EXPECT_EQ (halvix_test_log_capture_n_messages (capture), 1u);
  halvix_test_log_capture_free (capture);
}

INSTANTIATE_TEST_SUITE_P (Enumeration, BadReply, testing::ValuesIn (kReplyCases),
                          [] (const testing::TestParamInfo<ReplyCase> &param) {
                            return std::string (param.param.name);
                          });

/* ---- Ending the follower ---------------------------------------------------------------- */

TEST_F (SignalFollowTest, UnfollowedFromItsAddedFunctionNothingMoreIsReported)
{
  for (int n = 1; n <= 3; n++)
    ASSERT_TRUE (add (n));
  follow ();
  // The hook reads follower_ when it runs, so follow() must have stored the number by then. It is
  // set before the first wait, as the reports arrive while the test waits.
  in_added = [this] { EXPECT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_)); };
  ASSERT_TRUE (wait_log (2));
  ASSERT_TRUE (add (4));
  drain ();
  // Items 2 and 3 stand in the same reply as item 1, so the follower has to stop in the middle of
  // the list. Item 4 checks that later signals are ignored too.
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1)));
  EXPECT_EQ (destroyed, 1);
  // Item 1's record is gone as well, although it was reported: ending a follower drops the objects
  // it holds, without a "-" line.
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1u);
  // Id 100 belonged to the follower's range, so being able to set it up by hand shows that the
  // range was given back.
  EXPECT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 100, nullptr, path (1).c_str (),
                                                    nullptr, nullptr)) << "the range is free";
}

TEST_F (SignalFollowTest, UnfollowedFromItsRemovedFunctionAtAVanishingTheRestGoesUnreported)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  follow ();
  ASSERT_TRUE (wait_log (3));
  in_removed = [this] { EXPECT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_)); };
  halvix_test_mock_kill (mock_);
  // Five lines are the three from before, one removal and "down". Item 2 gets no line because the
  // follower ended during item 1's removal, while service_down belongs to the plugin and is still
  // called.
  ASSERT_TRUE (wait_log (5));
  drain ();
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre (removed_line (100, 1), "down"));
  EXPECT_EQ (destroyed, 1);
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1u);
}

/* ---- Arguments and the shared numbering ------------------------------------------------ */

TEST_F (SignalFollowTest, RefusesBadArgumentsAndSharesRangesAndNumbersWithTreeFollowers)
{
  plugin_ = halvix_plugin_dbus_new (producer_ref ());
  EXPECT_EQ (follow_with ("GetDevices", 0), 0u) << "names not fixed yet";
  // make_plugin() overwrites plugin_, so this first plugin has to be destroyed by hand; the
  // fixture's destructor sees the second one alone.
  halvix_plugin_dbus_destroy (plugin_);
  make_plugin ();
  ASSERT_TRUE (wait_log (1));
  // Each row spoils one thing in an otherwise valid request. Seven ids from G_MAXINT - 5 would end
  // at G_MAXINT + 1 and overflow, and a range that starts at 1 covers the id of the plugin's own
  // connection.
  const struct {
    const char *path, *interface, *added, *removed, *method;
    int         first, n;
  } refused[] = {
    {"no/path", "org.example.Devices", "DeviceAdded", "DeviceRemoved", "GetDevices", 100, 10},
    {nullptr, "org.example.Devices", "DeviceAdded", "DeviceRemoved", "GetDevices", 100, 10},
    {kManager, "no interface", "DeviceAdded", "DeviceRemoved", "GetDevices", 100, 10},
    {kManager, nullptr, "DeviceAdded", "DeviceRemoved", "GetDevices", 100, 10},
    {kManager, "org.example.Devices", "Device.Added", "DeviceRemoved", "GetDevices", 100, 10},
    {kManager, "org.example.Devices", "DeviceAdded", nullptr, "GetDevices", 100, 10},
    {kManager, "org.example.Devices", "DeviceAdded", "DeviceAdded", "GetDevices", 100, 10},
    {kManager, "org.example.Devices", "DeviceAdded", "DeviceRemoved", "Get-Devices", 100, 10},
    {kManager, "org.example.Devices", "DeviceAdded", "DeviceRemoved", "GetDevices", 100, 0},
    {kManager, "org.example.Devices", "DeviceAdded", "DeviceRemoved", "GetDevices",
     G_MAXINT - 5, 7},
    {kManager, "org.example.Devices", "DeviceAdded", "DeviceRemoved", "GetDevices", 1, 10},
  };
  for (const auto &r : refused)
    EXPECT_EQ (halvix_plugin_dbus_follow_signals (plugin_, r.path, r.interface, r.added, 0,
                                                  r.removed, 0, r.method, 0, r.first, r.n,
                                                  nullptr, nullptr, nullptr, nullptr), 0u)
        << (r.path ? r.path : "NULL") << " " << (r.interface ? r.interface : "NULL") << " "
        << (r.added ? r.added : "NULL") << " " << (r.removed ? r.removed : "NULL") << " "
        << r.method << " " << r.first << "+" << r.n;

  const char *const items[] = {kItem, nullptr};
  // The tree follower holds ids 2000 to 2009. The request below asks for 2005 to 2014 and must be
  // refused for the five they share.
  const guint tree = halvix_plugin_dbus_follow_objects (plugin_, kManager, items, 2000, 10, nullptr,
                                                        nullptr, nullptr, nullptr);
  ASSERT_NE (tree, 0u);
  EXPECT_EQ (halvix_plugin_dbus_follow_signals (plugin_, kManager, "org.example.Devices",
                                                "DeviceAdded", 0, "DeviceRemoved", 0, nullptr, 0,
                                                2005, 10, nullptr, nullptr, nullptr, nullptr), 0u)
      << "overlaps the tree follower's range";
  follower_ = follow_with (nullptr, 0);
  ASSERT_NE (follower_, 0u);
  // Both kinds of follower are ended by the same function, which tells them apart by number alone,
  // so the numbers must differ between the kinds.
  EXPECT_NE (follower_, tree);
  EXPECT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_));
  EXPECT_FALSE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_));
  // One call for the one follower that was made. The refused follow_with() at the top passed the
  // same destroy function, and it must not have been called for that.
  EXPECT_EQ (destroyed, 1);
  EXPECT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, tree));
}

/* ---- Cost ---------------------------------------------------------------------------------- */

TEST_F (SignalFollowTest, OneMatchRulePerFollowerAndNonePerObjectInLeanMode)
{
  if (!lean_mode ())
    GTEST_SKIP () << "default proxies hold rules of their own";
  make_plugin ();
  // The service is waited for first, so that the rules of the plugin's own connection are in place
  // and counted in before.
  ASSERT_TRUE (wait_log (1));
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // The name is copied into a string, as the one GLib returns belongs to the connection.
  const std::string me = g_dbus_connection_get_unique_name (bus);
  g_object_unref (bus);
  drain ();
  const gint64 before = match_rules (me.c_str ());
  ASSERT_GT (before, 0) << "the bus's statistics are needed";
  follower_ = follow_with (kDevices.method, 0);
  ASSERT_NE (follower_, 0u);
  for (int n = 1; n <= 50; n++)
    ASSERT_TRUE (add (n));
  ASSERT_TRUE (wait_log (51));
  // A single rule has to cover both signals of all 50 objects. One rule per object would give
  // before + 51 here.
  EXPECT_EQ (match_rules (me.c_str ()), before + 1);
}

}  // namespace
}  // namespace halvix::test

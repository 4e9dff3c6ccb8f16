/* The C++ layer without a bus: Result and Error, GVariant conversions,
 * typed dispatch against the stand-in host, the owners' lifetimes and the
 * route table's refusals. Built with and without exceptions and RTTI.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.hpp>
#include <evhost.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

/* A host type handed over through the customisation point. */
struct Tag {
  const char *text;
};

}  // namespace

template <> struct halvix::host_value<Tag> {
  // The host takes a non-const pointer, hence the cast. The text is not copied here, so it has to
  // stay valid until the dispatch is over.
  static gpointer to (const Tag &tag) { return const_cast<char *> (tag.text); }
};

/* A host that takes this number type as GINT_TO_POINTER, replacing the
 * default text. */
template <> struct halvix::host_value<short> {
  // A specialisation has to be declared before the first use that would instantiate the template
  // for the same type, which is why it stands above all tests.
  static gpointer to (const short &n) { return GINT_TO_POINTER (n); }
};

namespace {

/* ---- Result and Error ------------------------------------------------------ */

TEST (Result, ValueErrorAndVoid)
{
  halvix::Result<std::string> ok (std::string ("value"));
  ASSERT_TRUE (ok);
  EXPECT_EQ (*ok, "value");
  EXPECT_EQ (ok->size (), 5u);
  // A success can be asked for its error too: the Error tests false and its message is an empty
  // string, not NULL, so it can be printed without a check.
  EXPECT_FALSE (ok.error ());
  EXPECT_STREQ (ok.error ().message (), "");

  halvix::Result<std::string> failed (
      halvix::Error::format (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s", "thing"));
  ASSERT_FALSE (failed);
  EXPECT_TRUE (failed.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_STREQ (failed.error ().message (), "no thing");
  EXPECT_EQ (failed.value_or ("fallback"), "fallback");

  halvix::Result<void> done;
  EXPECT_TRUE (done);
  halvix::Result<void> refused (halvix::Error (G_IO_ERROR, G_IO_ERROR_FAILED, "refused"));
  EXPECT_FALSE (refused);
  // Moves the error out of the Result, so `taken` is now its owner.
  halvix::Error taken = refused.take_error ();
  EXPECT_EQ (taken.code (), G_IO_ERROR_FAILED);

  /* The owner hands its GError on and frees nothing twice. */
  halvix::Error moved (std::move (taken));
  // Reading a moved-from Error is intended here: it has to be empty, or two owners would free one
  // GError.
  EXPECT_FALSE (taken);
  EXPECT_STREQ (moved.message (), "refused");
  halvix::Error copy = moved.copy ();
  EXPECT_STREQ (copy.message (), "refused");
  // The copy has a GError of its own with the same text, so either can be freed without touching
  // the other.
  EXPECT_NE (copy.get (), moved.get ());
  // After release () the caller has to free the GError; `moved` is left empty and its destructor
  // has nothing to do.
  g_error_free (moved.release ());
  EXPECT_FALSE (moved);
}

/* Moves between every pair of states, with a value that owns heap blocks:
 * a leak or a double free shows in the asan and valgrind passes. */
TEST (Result, MovesKeepOneOwner)
{
  using Names = std::vector<std::string>;
  // Forty characters are more than the usual standard libraries store inside a std::string, so
  // each one owns a heap block that a wrong move would leak or free twice.
  const Names names{std::string (40, 'a'), std::string (40, 'b')};
  // The value branch copies `names`, so the original stays intact for the comparison after the
  // moves.
  auto make = [&] (bool value) {
    return value ? halvix::Result<Names> (Names (names))
                 : halvix::Result<Names> (halvix::Error (G_IO_ERROR, G_IO_ERROR_FAILED, "gone"));
  };
  // Four rounds. With from = true and to = false, for example, target starts as the error "gone",
  // has to drop it, and ends up with the two names and an empty error.
  for (bool from : {true, false})
    for (bool to : {true, false})
      {
        SCOPED_TRACE (std::string (from ? "value" : "error") + " onto " + (to ? "value" : "error"));
        halvix::Result<Names> source = make (from);
        halvix::Result<Names> moved (std::move (source));
        halvix::Result<Names> target = make (to);
        target = std::move (moved);
        ASSERT_EQ (target.has_value (), from);
        if (from)
          EXPECT_EQ (*target, names);
        else
          EXPECT_STREQ (target.error ().message (), "gone");
        EXPECT_EQ (static_cast<bool> (target.error ()), !from);
        // Moving a Result onto itself must not change which state it holds. The reference keeps
        // the self-move from being obvious to the compiler, which may warn about one.
        halvix::Result<Names> &same = target;
        target = std::move (same);
        EXPECT_EQ (target.has_value (), from);
      }
}

#if defined(HALVIX_HPP_HAS_EXPECTED)
TEST (Result, ConvertsToExpected)
{
  // The conversion is implicit and takes from a temporary Result, so value and error have to be
  // moved or copied out of it.
  std::expected<int, halvix::Error> yes = halvix::Result<int> (3);
  std::expected<int, halvix::Error> no =
      halvix::Result<int> (halvix::Error (G_IO_ERROR, G_IO_ERROR_FAILED, "no"));
  EXPECT_EQ (yes.value_or (0), 3);
  ASSERT_FALSE (no.has_value ());
  EXPECT_STREQ (no.error ().message (), "no");
}
#endif

/* ---- Conversions ----------------------------------------------------------- */

/* Each value is made into a GVariant, checked against its type string and
 * the printed value, and read back. */
template <class T>
void
round_trip (const T &value, const char *type, const char *printed)
{
  // All types go through this one function, so the type string is added to failure messages to
  // tell which call failed.
  SCOPED_TRACE (type);
  halvix::Variant v = halvix::Variant::of (value);
  // An empty Variant has no GVariant to print below. The assertion leaves only this function, so
  // the calling test goes on with its next type.
  ASSERT_TRUE (v);
  EXPECT_STREQ (v.type (), type);
  // FALSE leaves out type annotations: an empty string array prints as [] and not as @as []. The
  // type is checked separately above.
  gchar *text = g_variant_print (v.get (), FALSE);
  EXPECT_STREQ (text, printed);
  g_free (text);
  halvix::Result<T> back = v.as<T> ();
  ASSERT_TRUE (back) << back.error ().message ();
  EXPECT_TRUE (*back == value);
}

TEST (Conversions, RoundTripEveryMappedType)
{
  round_trip (true, "b", "true");
  // 200 does not fit a signed byte, so a conversion that mixed up the sign would show; 0xc8 is the
  // same number.
  round_trip (std::uint8_t{200}, "y", "0xc8");
  round_trip (std::int16_t{-2}, "n", "-2");
  round_trip (std::uint16_t{65535}, "q", "65535");
  round_trip (std::int32_t{-70000}, "i", "-70000");
  // Above the largest signed 32-bit value, 2147483647, so it survives only as unsigned. The 64-bit
  // unsigned case below is likewise above the signed 64-bit maximum.
  round_trip (std::uint32_t{4000000000u}, "u", "4000000000");
  round_trip (std::int64_t{-5000000000}, "x", "-5000000000");
  round_trip (std::uint64_t{18000000000000000000u}, "t", "18000000000000000000");
  round_trip (0.5, "d", "0.5");
  round_trip (std::string ("grüße"), "s", "'grüße'");
  // Made but not read back: round_trip would deduce a char array as T, and an array cannot be
  // returned as a value.
  EXPECT_STREQ (halvix::Variant::of ("literal").type (), "s");
  round_trip (halvix::ObjectPath{"/a/b"}, "o", "'/a/b'");
  round_trip (halvix::Signature{"a{sv}"}, "g", "'a{sv}'");
  round_trip (std::vector<std::uint8_t>{1, 2, 255}, "ay", "[0x01, 0x02, 0xff]");
  // With no element to look at, the type string has to come from the C++ type alone.
  round_trip (std::vector<std::string>{}, "as", "[]");
  round_trip (std::vector<std::string>{"x", "y"}, "as", "['x', 'y']");
  // std::map iterates in key order, so the printed text is the same on every run.
  round_trip (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}}, "a{si}",
              "{'a': 1, 'b': 2}");
  // std::vector<bool> hands out proxy objects instead of references to bool, so it is an element
  // type the conversion can easily get wrong.
  round_trip (std::map<std::uint32_t, std::vector<bool>>{{7, {true}}}, "a{uab}",
              "{7: [true]}");
  round_trip (std::tuple<std::int32_t, std::string, bool>{1, "x", false}, "(isb)",
              "(1, 'x', false)");
  round_trip (std::vector<std::tuple<halvix::ObjectPath, std::vector<std::int64_t>>>{
                  {{"/p"}, {1, 2}}},
              "a(oax)", "[('/p', [1, 2])]");
}

TEST (Conversions, VariantsBoxAndUnbox)
{
  // Values of different types share one map because each is boxed: the dictionary's type says only
  // v, and the inner type shows when an entry is read.
  std::map<std::string, halvix::Variant> dict{{"n", halvix::Variant::of (std::uint32_t{3})},
                                              {"s", halvix::Variant::of (std::string ("v"))}};
  halvix::Variant v = halvix::Variant::of (dict);
  EXPECT_STREQ (v.type (), "a{sv}");
  auto back = v.as<std::map<std::string, halvix::Variant>> ();
  ASSERT_TRUE (back);
  // The entry is read directly as uint32; no layer of type v has to be taken off first.
  EXPECT_EQ (back->at ("n").as<std::uint32_t> ().value_or (0), 3u);
  EXPECT_EQ (back->at ("s").as<std::string> ().value_or (""), "v");
}

TEST (Conversions, WrongTypeAndUnmakeableValues)
{
  // The Variant is a temporary that is gone after this statement, so the error must not depend on
  // it.
  auto wrong = halvix::Variant::of (std::int32_t{1}).as<std::string> ();
  ASSERT_FALSE (wrong);
  EXPECT_TRUE (wrong.error ().matches (G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
  EXPECT_STREQ (wrong.error ().message (), "Expected a value of type s, got one of type i");

  /* What GVariant would refuse with a critical gives an empty value. */
  EXPECT_FALSE (halvix::Variant::of (std::string ("\xff\xfe")));
  // The length 3 is needed: without it the string would end at the NUL and be the valid "a".
  EXPECT_FALSE (halvix::Variant::of (std::string ("a\0b", 3)));
  EXPECT_FALSE (halvix::Variant::of (halvix::ObjectPath{"not/a/path"}));
  EXPECT_FALSE (halvix::Variant::of (halvix::Signature{"a{"}));
  // One element that cannot be made empties the whole array; it is not left out silently.
  EXPECT_FALSE (halvix::Variant::of (std::vector<std::string>{"ok", "\xff"}));
  EXPECT_FALSE (halvix::Variant::of (halvix::Variant ()));
}

/* ---- Dispatch ------------------------------------------------------------- */

class Dispatch : public ::testing::Test {
 protected:
  // Every event the host receives is appended to sent_ as JSON. The lambda captures nothing, so it
  // can serve as a C callback, and the fixture travels as its user data.
  Dispatch ()
  {
    evhost_producer_set_sink (
        producer_,
        [] (const EvhostEvent *event, gpointer self) {
          gchar *json = evhost_event_to_json (event);
          static_cast<Dispatch *> (self)->sent_.emplace_back (json);
          g_free (json);
        },
        this);
  }
  // Plugins are locals of the test bodies and are destroyed before the fixture, so the host
  // outlives them.
  ~Dispatch () override { evhost_producer_free (producer_); }

  // Plugins get the address of this pointer, not its value, so the member has to stay in place
  // while one exists.
  EvhostProducer          *producer_ = evhost_producer_new ();
  std::vector<std::string> sent_;
};

TEST_F (Dispatch, PairsReachTheHostInOrder)
{
  halvix::Plugin plugin (&producer_);
  ASSERT_TRUE (plugin.declare (1, "ev"));
  // Used as a key in the first event and as a value in the last, to cover std::string on both
  // sides of a pair.
  const std::string owned = "owned";
  ASSERT_TRUE (plugin.dispatch (1, halvix::pair ("a", "1"), halvix::pair (owned, Tag{"tag"}),
                                halvix::pair ("null", nullptr)));
  ASSERT_TRUE (plugin.dispatch (1));
  plugin.dispatch_one (1, "state", owned);
  // A null value arrives as JSON null under its key and is not dropped; a dispatch without pairs
  // still sends an event, with empty values.
  EXPECT_EQ (sent_, (std::vector<std::string>{
                        R"({"event":"ev","handle":1,"values":{"a":"1","owned":"tag","null":null}})",
                        R"({"event":"ev","handle":1,"values":{}})",
                        R"({"event":"ev","handle":1,"values":{"state":"owned"}})"}));
}

/* What each value type becomes in the host's pair, by default: the text
 * the stand-in host prints. */
TEST_F (Dispatch, ValuesOfEveryDefaultTypeArriveAsText)
{
  halvix::Plugin plugin (&producer_);
  ASSERT_TRUE (plugin.declare (1, "ev"));
  const halvix::ObjectPath path{"/org/example/Owned"};
  const halvix::Signature signature{"a{sv}"};
  const char borrowed_path[] = "/org/example/Borrowed";
  // The smallest 64-bit integer is written as -9223372036854775807 - 1 because 9223372036854775808
  // alone, before the minus is applied, fits no signed 64-bit type.
  ASSERT_TRUE (plugin.dispatch (
      1, halvix::pair ("int", 42), halvix::pair ("negative", gint64{-9223372036854775807 - 1}),
      halvix::pair ("unsigned", guint64{18446744073709551615u}), halvix::pair ("byte", std::uint8_t{255}),
      halvix::pair ("tenth", 0.1), halvix::pair ("third", 1.0 / 3), halvix::pair ("huge", -1e300),
      halvix::pair ("float", 0.5f), halvix::pair ("yes", true), halvix::pair ("no", false),
      halvix::pair ("path", path), halvix::pair ("view", halvix::ObjectPathView{borrowed_path}),
      halvix::pair ("sig", signature), halvix::pair ("sigview", halvix::SignatureView{"(ss)"})));
  plugin.dispatch_one (1, "one", -7);
  plugin.dispatch_one (1, "nan", std::nan (""));
  ASSERT_EQ (sent_.size (), 3u);
  // The raw strings need the delimiter j because "(ss)" contains a parenthesis followed by a
  // quote, which would end a plain one. 0.1 arrives as 0.1, not as 0.10000000000000001: the text
  // has no more digits than reading it back takes.
  EXPECT_EQ (sent_[0],
             R"j({"event":"ev","handle":1,"values":{"int":"42","negative":"-9223372036854775808",)j"
             R"j("unsigned":"18446744073709551615","byte":"255","tenth":"0.1",)j"
             R"j("third":"0.3333333333333333","huge":"-1e+300","float":"0.5","yes":"true",)j"
             R"j("no":"false","path":"/org/example/Owned","view":"/org/example/Borrowed",)j"
             R"j("sig":"a{sv}","sigview":"(ss)"}})j");
  EXPECT_EQ (sent_[1], R"({"event":"ev","handle":1,"values":{"one":"-7"}})");
  EXPECT_EQ (sent_[2], R"({"event":"ev","handle":1,"values":{"nan":"nan"}})");

  /* The text reads back as the same double, in any locale. */
  for (const double d : {0.1, 1.0 / 3, 2.5e-308, 123456789.123456789, -0.0})
    {
      // The pair is kept in a variable so that its text is still there when it is read back and
      // when a failure prints it.
      const auto made = halvix::pair ("d", d);
      // g_ascii_strtod expects a point as the decimal separator whatever the locale, so a text
      // written with a comma would fail here. For -0.0 the comparison does not see the sign, since
      // -0.0 == 0.0.
      EXPECT_EQ (g_ascii_strtod (static_cast<const char *> (made.value ()), nullptr), d)
          << static_cast<const char *> (made.value ());
    }
  /* A host_value for a number type replaces the text. */
  EXPECT_EQ (halvix::pair ("n", short{5}).value, GINT_TO_POINTER (5));
}

TEST (Failures, EachOneIsOneWarningAndOneCount)
{
  std::vector<std::string> warnings;
  const GLogFunc record = [] (const gchar *domain, GLogLevelFlags level, const gchar *message,
                              gpointer list) {
    // Tested as a bit, since GLib may add flags such as G_LOG_FLAG_FATAL to the level.
    if (level & G_LOG_LEVEL_WARNING)
      static_cast<std::vector<std::string> *> (list)->push_back (std::string (domain) + ": " +
                                                                 message);
  };
  // Listens on a log domain of its own, so messages from other domains do not end up in the list.
  const guint handler = g_log_set_handler ("failures-test", G_LOG_LEVEL_MASK, record, &warnings);
  halvix::Failures failures{"failures-test"};
  // check () returns whether the step succeeded, and on success neither warns nor counts. It takes
  // a Result as well as a plain bool.
  EXPECT_TRUE (failures.check (halvix::Result<int> (3), "Reading %s", "Count"));
  EXPECT_TRUE (failures.check (true, "Declaring %d", 1));
  // A failed Result has its error message appended to the formatted text: "Calling Echo" becomes
  // "Calling Echo: Timeout was reached". A failed bool has none to add.
  EXPECT_FALSE (failures.check (
      halvix::Result<void> (halvix::Error (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached")),
      "Calling %s", "Echo"));
  EXPECT_FALSE (failures.check (false, "The host refused event %d", 2));
  failures.warn ("Odd reply: %s", "(u)");
  // Removed before `warnings` goes out of scope, because the handler holds a pointer to it.
  g_log_remove_handler ("failures-test", handler);
  // The two failed checks and the direct warn () make three; the two successful checks add
  // nothing.
  EXPECT_EQ (failures.count (), 3u);
  EXPECT_EQ (warnings, (std::vector<std::string>{"failures-test: Calling Echo: Timeout was reached",
                                                 "failures-test: The host refused event 2",
                                                 "failures-test: Odd reply: (u)"}));
}

// One way for a dispatch to fail: `arrange` prepares host and plugin, and the remaining fields are
// the error that the dispatch has to return.
struct DispatchFailure {
  const char *what;
  std::function<void (EvhostProducer *, halvix::Plugin &)> arrange;
  GQuark      domain;
  int         code;
  const char *message;
};

TEST_F (Dispatch, FailuresComeBackAsErrors)
{
  const DispatchFailure cases[] = {
      {"undeclared id", [] (EvhostProducer *, halvix::Plugin &) {}, HALVIX_PLUGIN_ERROR,
       HALVIX_PLUGIN_ERROR_FAILED, "Id not found in hash_table"},
      {"declaration refused by the host, no reason given",
       [] (EvhostProducer *p, halvix::Plugin &plugin) {
         // Scripted before declare (), so that the registration is what gets -1. The result of
         // declare () is dropped because the case is about what a later dispatch reports.
         evhost_script (p, EVHOST_CALL_REGISTER, -1);
         (void) plugin.declare (1, "ev");
       },
       HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED, "The event was refused without a reason"},
      {"send refused without an error",
       [] (EvhostProducer *p, halvix::Plugin &plugin) {
         (void) plugin.declare (1, "ev");
         // The host's send returns 0 and sets no error, so the layer has to supply a message of
         // its own instead of returning an empty Error.
         evhost_script (p, EVHOST_CALL_SEND, 0);
       },
       HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED, "The event was refused without a reason"},
      {"send refused with the host's error",
       [] (EvhostProducer *p, halvix::Plugin &plugin) {
         (void) plugin.declare (1, "ev");
         // When the host does give a reason, its domain, code and text come through unchanged.
         evhost_script_send_error (p, 0, G_IO_ERROR, G_IO_ERROR_BUSY, "host busy");
       },
       G_IO_ERROR, G_IO_ERROR_BUSY, "host busy"},
  };
  // Each case gets a new plugin on the same host. The old one withdraws its event at the end of
  // the round, so id 1 starts undeclared every time.
  for (const DispatchFailure &c : cases)
    {
      SCOPED_TRACE (c.what);
      halvix::Plugin plugin (&producer_);
      c.arrange (producer_, plugin);
      halvix::Result<void> sent = plugin.dispatch (1, halvix::pair ("k", "v"));
      ASSERT_FALSE (sent);
      EXPECT_TRUE (sent.error ().matches (c.domain, c.code));
      EXPECT_STREQ (sent.error ().message (), c.message);
    }
  // None of the refused events may have reached the sink.
  EXPECT_TRUE (sent_.empty ());
}

TEST_F (Dispatch, OwnersWithdrawTheirEventsOnDestruction)
{
  {
    halvix::Plugin core (&producer_);
    halvix::DbusPlugin<> dbus (&producer_);
    ASSERT_TRUE (core.declare (1, "core"));
    ASSERT_TRUE (dbus.declare (2, "dbus"));
    EXPECT_TRUE (core.declared (1));
    EXPECT_TRUE (dbus.declared (2));
    // The host is asked by its own handle, not by the plugin's id; here the two numbers happen to
    // be the same.
    EXPECT_TRUE (evhost_producer_is_declared (producer_, 1));
    EXPECT_TRUE (evhost_producer_is_declared (producer_, 2));
  }
  EXPECT_FALSE (evhost_producer_is_declared (producer_, 1));
  EXPECT_FALSE (evhost_producer_is_declared (producer_, 2));
}

/* ---- Route table ----------------------------------------------------------- */

TEST (Routes, RefusedRegistrations)
{
  // The block below ends before the host is freed, because plugins withdraw from it in their
  // destructors.
  EvhostProducer *producer = evhost_producer_new ();
  {
    // Room for two routes. The refused names further down must not use any of it, or the two valid
    // registrations after them would fail.
    halvix::DbusPlugin<2> dbus (&producer);
    const auto handler = [] (std::uint32_t) {};
    // 63 characters are the longest name taken and 64 the first refused. The round brackets
    // matter: with braces, 63 would be read as a character and the string would be "?N".
    const std::string longest (63, 'N'), too_long (64, 'N');
    struct Case {
      const char *name;
      int         code;
    };
    const Case refused[] = {{nullptr, G_IO_ERROR_INVALID_ARGUMENT},
                            {"", G_IO_ERROR_INVALID_ARGUMENT},
                            {"Tick.Tock", G_IO_ERROR_INVALID_ARGUMENT},
                            {too_long.c_str (), G_IO_ERROR_INVALID_ARGUMENT}};
    for (const Case &c : refused)
      {
        auto r = dbus.on_signal (1, c.name, handler);
        EXPECT_FALSE (r) << (c.name ? c.name : "(null)");
        EXPECT_TRUE (r.error ().matches (G_IO_ERROR, c.code)) << r.error ().message ();
        // A property route turns down the same four names.
        EXPECT_FALSE (dbus.on_property_changed (1, c.name, handler));
      }
    /* Not member names, so no signal's; property names as services write
     * them (checked on a plugin of their own, whose table they fill). */
    for (const char *name : {"1Tick", "num-ticks"})
      {
        EXPECT_FALSE (dbus.on_signal (1, name, handler)) << name;
        halvix::DbusPlugin<1> other (&producer);
        EXPECT_TRUE (other.on_property_changed (1, name, handler)) << name;
      }
    EXPECT_TRUE (dbus.on_signal (1, longest.c_str (), handler));
    EXPECT_TRUE (dbus.on_property_changed (1, "Value", handler));
    // Name and handler are fine and the id is new, so the full table is the only reason left for a
    // refusal.
    auto full = dbus.on_signal (2, "Tick", handler);
    ASSERT_FALSE (full);
    EXPECT_TRUE (full.error ().matches (G_IO_ERROR, G_IO_ERROR_NO_SPACE));

    /* Calls without a watch: no record. */
    auto call = dbus.call_sync<> (1, "Nothing");
    EXPECT_TRUE (call.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    bool ran = false;
    auto async = dbus.call_async (1, "Nothing", [&ran] (halvix::Result<void>) { ran = true; });
    // A refused asynchronous call reports through its return value alone; the handler is not run
    // as well, which `ran` confirms below.
    EXPECT_TRUE (async.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    auto start = dbus.start_service ();
    // Without a watch there is no service to start, and this has a different code from a call on
    // an unknown id.
    EXPECT_TRUE (start.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED));
    EXPECT_FALSE (ran);

    /* A refused watch names the argument and why. */
    const struct {
      const char *bus_name, *path, *interface, *message;
    } bad_watches[] = {
        {"org.halvix.Ok", "no-path", "org.halvix.Ok",
         "Could not register no-path under id 1: object path 'no-path' is not a valid D-Bus "
         "object path ("},
        {"org..Ok", "/ok", "org.halvix.Ok",
         "Could not register /ok under id 1: bus name 'org..Ok' is not a valid D-Bus bus name ("},
        {"org.halvix.Ok", "/ok", "x..y",
         "Could not register /ok under id 1: interface name 'x..y' is not a valid D-Bus "
         "interface name ("},
        {"org.halvix.Ok", nullptr, "org.halvix.Ok",
         "Could not register (null) under id 1: the object path is NULL"},
    };
    for (const auto &r : bad_watches)
      {
        auto watched = dbus.watch (1, r.bus_name, r.path, r.interface);
        ASSERT_FALSE (watched);
        EXPECT_TRUE (watched.error ().matches (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
        // rfind with position 0 tests whether the message starts with the expected text. Messages
        // that end in an open bracket are cut there, so the details that follow may vary.
        EXPECT_EQ (std::string (watched.error ().message ()).rfind (r.message, 0), 0u)
            << watched.error ().message ();
      }
  }
  evhost_producer_free (producer);
}

}  // namespace

/* The follower's bookkeeping, apart from the bus: the merge of the first
 * reply with the signals that overtook it, what a known addition or an
 * unknown removal does, the paths outside the manager's told once an
 * appearance, and the id range.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvix::objects::IdRange;
using halvix::objects::ObjectEvent;
using halvix::objects::ObjectEvents;
using halvix::objects::ObjectTable;

// These names reach the table both as filter entries and inside the signal texts, so they must
// match those texts letter for letter.
constexpr char kBlock[] = "org.example.Block";
constexpr char kFs[] = "org.example.Filesystem";

// Gives the caller a full reference, to be released with g_variant_unref. The text acts as a
// format string, so a '%' in it would ask for an argument that is not passed, and text that does
// not parse aborts the program instead of failing one test.
GVariant *
parsed (const char *text)
{
  return g_variant_ref_sink (g_variant_new_parsed (text));
}

/* "+id path interfaces" or "-id path", one per event. */
std::vector<std::string>
describe (const ObjectEvents &events)
{
  // The lines keep the order of the events, so the tests that compare them check the order of
  // reporting as well as the content.
  std::vector<std::string> out;
  for (const ObjectEvent &event : events)
    {
      // Whole-object and single-interface additions share the "+"; the other kinds get "-". The
      // interface name appended below tells the two levels apart.
      const bool in = event.kind == ObjectEvent::Kind::added ||
                      event.kind == ObjectEvent::Kind::interface_added;
      std::string line = (in ? "+" : "-") + std::to_string (event.id) + " " + event.path;
      // Quark 0 stands for no interface, which is the case for events about a whole object. An
      // interface event reads like "-100 /b/1 org.example.Filesystem".
      if (event.interface != 0)
        line += std::string (" ") + g_quark_to_string (event.interface);
      if (event.interfaces != nullptr)
        {
          // With annotation off, an empty dictionary prints as {}, but values boxed in a variant
          // keep their type, hence {'Size': <uint64 5>} in the expectations.
          gchar *text = g_variant_print (event.interfaces, FALSE);
          line += std::string (" ") + text;
          g_free (text);
        }
      out.push_back (line);
    }
  return out;
}

/* Feeds a signal given as text: "A (o, a{sa{sv}})" or "R (o, as)". */
void
feed (ObjectTable &table, const std::string &signal, ObjectEvents &events)
{
  // Skipping two characters drops the letter and the space, leaving the tuple text that becomes
  // the signal's parameters.
  GVariant *parameters = parsed (signal.substr (2).c_str ());
  // Anything but a leading 'A' is taken as a removal, so a mistyped letter would not be noticed
  // here.
  if (signal[0] == 'A')
    table.interfaces_added (parameters, events);
  else
    table.interfaces_removed (parameters, events);
  // The parameters are released before the caller looks at the events, so whatever an event or the
  // table still needs must be held by a reference of its own.
  g_variant_unref (parameters);
}

/* ---- The first reply and the signals that came before it ----------------- */

struct SyncCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // letters, digits or underscores alone.
  const char              *name;
  const char              *reply;  /* NULL: the call failed */
  std::vector<std::string> before; /* signals that arrived before the reply */
  // Lines in the form describe() writes, compared in order. An empty list means that nothing may
  // be reported.
  std::vector<std::string> expected;
};

class Sync : public testing::TestWithParam<SyncCase> {};

// Runs one SyncCase through the whole sequence: begin_sync, the early signals, then sync_done with
// the reply or null. The events come out at the last step, because until then the table holds the
// signals back to merge them with the reply.
TEST_P (Sync, ReportsEachObjectOnceWithWhatArrivedFirstWinning)
{
  const SyncCase &c = GetParam ();
  // Follows objects below /b that have the Block interface and hands out ten ids starting at 100,
  // so the first object reported in a case is 100.
  ObjectTable table ("/b", {kBlock}, 100, 10);
  ObjectEvents events;
  table.begin_sync ();
  for (const std::string &signal : c.before)
    feed (table, signal, events);
  EXPECT_TRUE (events.empty ()) << "nothing is reported before the reply";
  // A null reply takes the same path as a real one: sync_done is still called, and what the
  // signals said must still come out.
  GVariant *reply = c.reply != nullptr ? parsed (c.reply) : nullptr;
  table.sync_done (reply, events);
  if (reply != nullptr)
    g_variant_unref (reply);
  EXPECT_THAT (describe (events), testing::ElementsAreArray (c.expected));
  // The sync ends whatever the outcome, including a failed call and a reply of the wrong type.
  EXPECT_FALSE (table.syncing ());
}

// Early signals are newer than the reply, so they override it. In RemovedThenAddedAgainBeforeReply
// the reply says Size 1 and the later addition Size 2, and 2 is reported. In
// RemovedBeforeStaleReplyWins /b/1 never appears and uses up no id, so /b/2 gets 100. Objects of
// the reply are numbered before those known from signals alone: /b/1 is 100 and /b/1/2 is 101,
// although the signal came first. The malformed case has wrong types in the reply and in both
// signals, and none of them may leave a trace.
const SyncCase kSyncCases[] = {
  {"ReplyAloneFollowedInterfacesOnly",
   "({objectpath '/b/1': {'org.example.Block': {'Size': <uint64 5>}, "
   "'org.example.Filesystem': @a{sv} {}}, objectpath '/b/x': {'org.example.Other': @a{sv} {}}},)",
   {},
   {"+100 /b/1 {'org.example.Block': {'Size': <uint64 5>}}"}},
  {"AddedBeforeReplyAndInReplyIsOneObject",
   "({objectpath '/b/1': {'org.example.Block': {'Size': <uint64 5>}}},)",
   {"A (objectpath '/b/1', {'org.example.Block': {'Size': <uint64 5>}})"},
   {"+100 /b/1 {'org.example.Block': {'Size': <uint64 5>}}"}},
  {"AddedBeforeReplyNotInReplyIsKept",
   "(@a{oa{sa{sv}}} {},)",
   {"A (objectpath '/b/2', {'org.example.Block': {'Size': <uint64 7>}})"},
   {"+100 /b/2 {'org.example.Block': {'Size': <uint64 7>}}"}},
  {"RemovedBeforeStaleReplyWins",
   "({objectpath '/b/1': {'org.example.Block': @a{sv} {}}, "
   "objectpath '/b/2': {'org.example.Block': @a{sv} {}}},)",
   {"R (objectpath '/b/1', ['org.example.Block'])"},
   {"+100 /b/2 {'org.example.Block': {}}"}},
  {"RemovedThenAddedAgainBeforeReply",
   "({objectpath '/b/1': {'org.example.Block': {'Size': <uint64 1>}}},)",
   {"R (objectpath '/b/1', ['org.example.Block'])",
    "A (objectpath '/b/1', {'org.example.Block': {'Size': <uint64 2>}})"},
   {"+100 /b/1 {'org.example.Block': {'Size': <uint64 2>}}"}},
  {"OtherInterfaceRemovedBeforeReplyKeepsObject",
   "({objectpath '/b/1': {'org.example.Block': @a{sv} {}, 'org.example.Filesystem': @a{sv} {}}},)",
   {"R (objectpath '/b/1', ['org.example.Filesystem'])"},
   {"+100 /b/1 {'org.example.Block': {}}"}},
  {"FailedCallKeepsSignalsThatCameFirst",
   nullptr,
   {"A (objectpath '/b/3', {'org.example.Block': @a{sv} {}})",
    "R (objectpath '/b/4', ['org.example.Block'])"},
   {"+100 /b/3 {'org.example.Block': {}}"}},
  {"OutsideTheManagerInReplyAndBeforeItIsLeftOut",
   "({objectpath '/b': {'org.example.Block': @a{sv} {}}, objectpath '/bx': {'org.example.Block': "
   "@a{sv} {}}, objectpath '/b/1': {'org.example.Block': @a{sv} {}}},)",
   {"A (objectpath '/', {'org.example.Block': @a{sv} {}})",
    "A (objectpath '/b/1/2', {'org.example.Block': @a{sv} {}})",
    "R (objectpath '/bx', ['org.example.Block'])"},
   {"+100 /b/1 {'org.example.Block': {}}", "+101 /b/1/2 {'org.example.Block': {}}"}},
  {"MalformedReplyAndSignalsChangeNothing",
   "('not a tree',)",
   {"A ('/b/5',)", "R (objectpath '/b/5', 7)"},
   {}},
};

// One test is generated for each row, so a new row in kSyncCases needs no further code.
INSTANTIATE_TEST_SUITE_P (ObjectTable, Sync, testing::ValuesIn (kSyncCases),
                          [] (const testing::TestParamInfo<SyncCase> &param) {
                            return std::string (param.param.name);
                          });

/* A tree from the bus may come in serialised form, where every lookup
 * makes a new instance: a cached value is the caller's own. */
TEST (ObjectTableValues, CachedValuesOfASerialisedTreeAreTheCallersOwn)
{
  ObjectTable table{"/", {kBlock}, 1, 10};
  // Set before begin_sync, as synced() does too, so that the setting already holds when the reply
  // is taken in.
  table.keep_every_interface (true);
  table.begin_sync ();
  GVariant *tree = parsed (
      "({objectpath '/b/1': {'org.example.Block': {'Size': <uint64 9>, 'Label': <'boot'>}}},)");
  // This returns a reference of its own, so both pointers are released below.
  GVariant *serialised = g_variant_get_normal_form (tree);
  ObjectEvents events;
  table.sync_done (serialised, events);
  g_variant_unref (serialised);
  g_variant_unref (tree);
  ASSERT_EQ (events.size (), 1u);
  // The static variant stores the pointer instead of copying the string, which is fine here
  // because kBlock lives as long as the program.
  const GQuark block = g_quark_from_static_string (kBlock);
  // The value comes without its variant box, ready for g_variant_get_uint64, and with a reference
  // that this test must release. Both lookups are done before either release, so two values are
  // held at once.
  GVariant *size = table.cached (1, block, "Size");
  GVariant *label = table.cached (1, block, "Label");
  ASSERT_NE (size, nullptr);
  ASSERT_NE (label, nullptr);
  EXPECT_EQ (g_variant_get_uint64 (size), 9u);
  EXPECT_STREQ (g_variant_get_string (label, nullptr), "boot");
  g_variant_unref (size);
  g_variant_unref (label);
}

/* ---- After the reply ------------------------------------------------------ */

class Followed : public testing::Test {
 protected:
  // Leaves /b/1 followed under id 1 with both interfaces, and the events emptied, so that a test
  // sees just what its own signals cause.
  void SetUp () override
  {
    table.begin_sync ();
    GVariant *reply = parsed (
        "({objectpath '/b/1': {'org.example.Block': @a{sv} {}, 'org.example.Filesystem': "
        "@a{sv} {}}},)");
    table.sync_done (reply, events);
    g_variant_unref (reply);
    events.clear ();
  }
  // With "/" as manager, paths such as /x are below it too, so in these tests a silent signal is
  // silent because of its interface or its unknown path, not because it lies outside.
  ObjectTable  table{"/", {kBlock, kFs}, 1, 1000};
  ObjectEvents events;
};

// The four signals are, in order, an interface the object already has (even with a new value), a
// path never added, a new path without a followed interface, and the removal of an interface the
// object never had.
TEST_F (Followed, KnownAdditionUnknownRemovalAndOtherInterfacesReportNothing)
{
  for (const char *signal : {
           "A (objectpath '/b/1', {'org.example.Block': {'Size': <uint64 9>}})",
           "R (objectpath '/b/9', ['org.example.Block'])",
           "A (objectpath '/x', {'org.example.Other': @a{sv} {}})",
           "R (objectpath '/b/1', ['org.example.Other'])",
       })
    feed (table, signal, events);
  // The streamed message is evaluated when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE (events.empty ()) << describe (events).front ();
  EXPECT_EQ (table.lookup ("/b/1"), 1);
  // Still 1, so /x was not counted as an object: it has no followed interface.
  EXPECT_EQ (table.size (), 1u);
}

// Either followed interface is enough to keep the object. Filesystem goes and comes back, then
// Block goes, and id 1 lasts through it all until Filesystem goes for good.
TEST_F (Followed, RemovedWithItsIdOnlyWhenItsLastFollowedInterfaceGoes)
{
  feed (table, "R (objectpath '/b/1', ['org.example.Filesystem'])", events);
  EXPECT_TRUE (events.empty ());
  feed (table, "A (objectpath '/b/1', {'org.example.Filesystem': @a{sv} {}})", events);
  feed (table, "R (objectpath '/b/1', ['org.example.Block'])", events);
  EXPECT_TRUE (events.empty ()) << "the interface it gained back keeps it";
  // One signal may name several interfaces. Other is not followed and neither adds an event nor
  // hinders the removal.
  feed (table, "R (objectpath '/b/1', ['org.example.Filesystem', 'org.example.Other'])", events);
  EXPECT_THAT (describe (events), testing::ElementsAre ("-1 /b/1"));
  EXPECT_FALSE (table.lookup ("/b/1"));
  events.clear ();
  feed (table, "R (objectpath '/b/1', ['org.example.Filesystem'])", events);
  EXPECT_TRUE (events.empty ()) << "a second removal is an unknown one";
}

TEST_F (Followed, ClearRemovesAllInOrderOfAdditionAndAnotherSyncStartsAfresh)
{
  // /b/3 is added before /b/2 on purpose: ids 2 and 3 then differ from the order of the paths,
  // which shows that clear() goes by addition and does not sort by path.
  feed (table, "A (objectpath '/b/3', {'org.example.Block': @a{sv} {}})", events);
  feed (table, "A (objectpath '/b/2', {'org.example.Block': @a{sv} {}})", events);
  events.clear ();
  table.clear (events);
  EXPECT_THAT (describe (events), testing::ElementsAre ("-1 /b/1", "-2 /b/3", "-3 /b/2"));
  EXPECT_EQ (table.size (), 0u);

  events.clear ();
  table.begin_sync ();
  feed (table, "A (objectpath '/b/7', {'org.example.Block': @a{sv} {}})", events);
  table.clear (events);  /* vanished before the reply: the signal is dropped */
  table.begin_sync ();
  GVariant *reply = parsed ("(@a{oa{sa{sv}}} {},)");
  table.sync_done (reply, events);
  g_variant_unref (reply);
  // Had clear() kept the early signal, /b/7 would be reported here, since an addition missing from
  // the reply is otherwise kept.
  EXPECT_TRUE (events.empty ());
}

/* ---- Paths outside the manager's -------------------------------------------- */

struct PathCase {
  const char *manager;
  const char *path;
  // True when the path lies strictly below the manager's; the manager's own path counts as
  // outside.
  bool        below;
};

class PathRule : public testing::TestWithParam<PathCase> {};

/* The same rule whichever way the path comes: in the reply, in a signal
 * kept for the reply, in a signal after it. A path outside is named once
 * an appearance, whatever names it. */
TEST_P (PathRule, HoldsForTheReplyAndBothSignals)
{
  const PathCase &c = GetParam ();
  const std::string path = c.path;
  // The tables in this test have an empty filter, which follows any interface, so 'i.x' is enough
  // for an object to be reported and the path alone decides.
  const std::string added = "A (objectpath '" + path + "', {'i.x': @a{sv} {}})";
  const std::string removed = "R (objectpath '" + path + "', ['i.x'])";
  // The two expectations are opposites: a path is either reported as an object with id 1 or named
  // once as outside, never both.
  const std::vector<std::string> reported =
      c.below ? std::vector<std::string>{"+1 " + path + " {'i.x': {}}"} : std::vector<std::string>{};
  const std::vector<std::string> outside =
      c.below ? std::vector<std::string>{} : std::vector<std::string>{path};
  bool more = false;

  enum Way { in_reply, before_reply, after_reply };
  for (const Way way : {in_reply, before_reply, after_reply})
    {
      SCOPED_TRACE (way == in_reply ? "in the reply" : way == before_reply ? "before the reply"
                                                                            : "after the reply");
      // A fresh table for each way, because ids and the record of paths already named carry over
      // within one table.
      ObjectTable table (c.manager, {}, 1, 10);
      ObjectEvents events;
      table.begin_sync ();
      if (way == before_reply)
        feed (table, added, events);
      // The temporary string built for the reply lives until the end of this full expression, so
      // its c_str() is still valid while parsed() reads it.
      GVariant *reply = parsed (way == in_reply
                                    ? ("({objectpath '" + path + "': {'i.x': @a{sv} {}}},)").c_str ()
                                    : "(@a{oa{sa{sv}}} {},)");
      table.sync_done (reply, events);
      g_variant_unref (reply);
      if (way == after_reply)
        feed (table, added, events);
      EXPECT_THAT (describe (events), testing::ElementsAreArray (reported));
      // Taking the list also empties it, so the second call below can show that the same path is
      // not put back by later signals.
      EXPECT_THAT (table.take_outside (more), testing::ElementsAreArray (outside));

      events.clear ();
      // A removal followed by an addition gives an object below the manager a new id, 2 after 1.
      // For a path outside, neither signal may report anything or name it again.
      feed (table, removed, events);
      feed (table, added, events);
      if (c.below)
        EXPECT_THAT (describe (events),
                     testing::ElementsAre ("-1 " + path, "+2 " + path + " {'i.x': {}}"));
      else
        EXPECT_TRUE (events.empty ());
      EXPECT_TRUE (table.take_outside (more).empty ()) << "named once an appearance";
      EXPECT_FALSE (more);
    }

  /* A removal alone names the path too. */
  ObjectTable table (c.manager, {}, 1, 10);
  ObjectEvents events;
  table.begin_sync ();
  // Ends the sync with a failed call, so the removal that follows is handled at once instead of
  // being held for a reply.
  table.sync_done (nullptr, events);
  feed (table, removed, events);
  EXPECT_TRUE (events.empty ());
  EXPECT_THAT (table.take_outside (more), testing::ElementsAreArray (outside));
}

// A common prefix is not enough: the match must end at a '/', which rules out HostileX and its
// child. The manager "/" is the special case, since it already ends in the separator: appending
// another would give "//" and match not even /a.
const PathCase kPathCases[] = {
  {"/org/example/Hostile", "/org/example/Hostile/a", true},
  {"/org/example/Hostile", "/org/example/Hostile/a/b/c", true},
  {"/org/example/Hostile", "/org/example/Hostile", false},  /* the manager itself */
  {"/org/example/Hostile", "/", false},
  {"/org/example/Hostile", "/org/example", false},
  {"/org/example/Hostile", "/org/example/HostileX", false},
  {"/org/example/Hostile", "/org/example/HostileX/a", false},
  {"/org/example/Hostile", "/org/example/Hostil", false},
  {"/org/example/Hostile", "/org/example/Other/a", false},  /* a sibling's child */
  {"/org/example/Hostile", "/org/exampleHostile/a", false},
  {"/", "/a", true},
  {"/", "/a/b", true},
  {"/", "/", false},
};

INSTANTIATE_TEST_SUITE_P (ObjectTable, PathRule, testing::ValuesIn (kPathCases),
                          [] (const testing::TestParamInfo<PathCase> &param) {
                            // Test names may not contain '/', so other characters become
                            // underscores. Different paths could then collide, so the index goes
                            // in front: the row with "/" and "/a" is number 10 and becomes
                            // "10___a".
                            std::string name = std::string (param.param.manager) + "_" +
                                               param.param.path;
                            for (char &ch : name)
                              if (!g_ascii_isalnum (ch))
                                ch = '_';
                            return std::to_string (param.index) + name;
                          });

TEST (ObjectTableOutside, EachToldOnceAnAppearanceThenPastTheCapOnceUnnamed)
{
  ObjectTable table ("/m", {}, 1, 100);
  ObjectEvents events;
  // Starts as true so that the first EXPECT_FALSE shows take_outside() itself setting it.
  bool more = true;
  // One appearance of the service: a sync whose reply holds one object below /m and two paths
  // outside it. It is used again after clear() to show what starts over.
  const auto appear = [&] {
    table.begin_sync ();
    GVariant *reply = parsed ("({objectpath '/m/a': {'i.x': @a{sv} {}}, objectpath '/ma': "
                              "{'i.x': @a{sv} {}}, objectpath '/': {'i.x': @a{sv} {}}},)");
    table.sync_done (reply, events);
    g_variant_unref (reply);
  };
  appear ();
  EXPECT_THAT (table.take_outside (more), testing::ElementsAre ("/ma", "/"));
  EXPECT_FALSE (more);
  // /ma and / were named by the reply, so neither an addition nor a removal names them again. /m,
  // the manager itself, is new and is the third name towards the cap.
  for (const char *signal : {"A (objectpath '/ma', {'i.x': @a{sv} {}})",
                             "R (objectpath '/', ['i.x'])", "R (objectpath '/m', ['i.x'])"})
    feed (table, signal, events);
  EXPECT_THAT (table.take_outside (more), testing::ElementsAre ("/m")) << "the others were told";
  EXPECT_THAT (describe (events), testing::ElementsAre ("+1 /m/a {'i.x': {}}"));

  /* A service naming ever new paths: named up to the cap (3 so far), then
   * one note. */
  std::vector<std::string> named;
  // Both ends are included, so the loop sends one path more than there is room for. With a cap of
  // 5, say, it would send /o3, /o4 and /o5 when two places are left.
  for (size_t n = 3; n <= ObjectTable::kOutsideNamed; n++)
    {
      named.push_back ("/o" + std::to_string (n));
      feed (table, "A (objectpath '" + named.back () + "', {'i.x': @a{sv} {}})", events);
    }
  // The last path is the one past the cap; it is left out of the list and shows up as the flag
  // instead.
  named.pop_back ();
  EXPECT_THAT (table.take_outside (more), testing::ElementsAreArray (named));
  EXPECT_TRUE (more);
  // Past the cap a further path changes nothing: the flag was handed over by the previous call and
  // is not raised a second time.
  feed (table, "A (objectpath '/another', {'i.x': @a{sv} {}})", events);
  EXPECT_TRUE (table.take_outside (more).empty ());
  EXPECT_FALSE (more);
  EXPECT_EQ (table.size (), 1u);

  /* The next appearance tells them again. */
  events.clear ();
  // clear() also forgets which paths were named, the count towards the cap and the note given, so
  // the same two paths come back and are told anew.
  table.clear (events);
  appear ();
  EXPECT_THAT (table.take_outside (more), testing::ElementsAre ("/ma", "/"));
}

/* ---- Ids ------------------------------------------------------------------ */

TEST (ObjectTableIds, StayInRangeComeBackLastAndRunOutReported)
{
  // Three ids from -2 are -2, -1 and 0. Negative ids and 0 are ordinary ids here, so no id value
  // can double as "none".
  ObjectTable table ("/", {}, -2, 3);
  ObjectEvents events;
  table.begin_sync ();
  table.sync_done (nullptr, events);
  for (const char *path : {"/a", "/b", "/c", "/d"})
    feed (table, std::string ("A (objectpath '") + path + "', {'i.x': @a{sv} {}})", events);
  // The first sign is the event's and the second the id's: "+-2" is an addition with id -2. /d
  // finds no id left and is not reported.
  EXPECT_THAT (describe (events),
               testing::ElementsAre ("+-2 /a {'i.x': {}}", "+-1 /b {'i.x': {}}",
                                     "+0 /c {'i.x': {}}"));
  // Reading the number of refused objects resets it, so a refusal is counted once.
  EXPECT_EQ (table.take_refused (), 1u);
  EXPECT_EQ (table.take_refused (), 0u);
  EXPECT_TRUE (table.owns_id (0));
  EXPECT_FALSE (table.owns_id (1));

  events.clear ();
  feed (table, "R (objectpath '/b', ['i.x'])", events);
  feed (table, "A (objectpath '/d', {'i.x': @a{sv} {}})", events);
  // With the range used up, -1 is the one free id, so /d gets it as soon as /b has given it back.
  EXPECT_THAT (describe (events), testing::ElementsAre ("--1 /b", "+-1 /d {'i.x': {}}"));
}

// Freed ids queue behind the unused ones: after 10 and 11 are taken and 10 is returned, 12 comes
// next and then 10. An id therefore does not pass to a new object while unused ones remain. An
// empty range gives nullopt.
TEST (ObjectTableIds, FreedIdComesBackOnlyAfterTheOthers)
{
  IdRange ids (10, 3);
  EXPECT_EQ (ids.take (), 10);
  EXPECT_EQ (ids.take (), 11);
  ids.give_back (10);
  EXPECT_EQ (ids.take (), 12);
  EXPECT_EQ (ids.take (), 10);
  EXPECT_EQ (ids.take (), std::nullopt);
}

// A range is valid when its count is positive and its last id, first + count - 1, fits in an int.
// G_MAXINT with 1 ends exactly at G_MAXINT, with 2 it would overflow; G_MININT with G_MAXINT ends
// at -2.
TEST (ObjectTableIds, RangeValidity)
{
  EXPECT_TRUE (IdRange::is_valid (G_MAXINT, 1));
  EXPECT_TRUE (IdRange::is_valid (G_MININT, G_MAXINT));
  EXPECT_FALSE (IdRange::is_valid (G_MAXINT, 2));
  EXPECT_FALSE (IdRange::is_valid (0, 0));
  EXPECT_FALSE (IdRange::is_valid (0, -1));
}

}  // namespace

/* ---- Every interface kept ------------------------------------------------------ */

namespace {

// Names come in the order the table keeps them. An id it does not know gives an empty list, the
// same as no interfaces, so a test that must tell these apart asks the table for the pointer.
std::vector<std::string>
interfaces_of (const ObjectTable &table, int id)
{
  std::vector<std::string> names;
  if (const halvix::objects::Interfaces *all = table.interfaces_of (id))
    for (const halvix::objects::Interface &entry : *all)
      names.emplace_back (g_quark_to_string (entry.name));
  return names;
}

// Gives the value as text, without its variant box: <1> reads "1" and a string keeps its quotes,
// as in "'b'". A missing value reads NULL without quotes, so it cannot be mistaken for a string
// value.
std::string
cached (const ObjectTable &table, int id, const char *interface, const char *property)
{
  GVariant *value = table.cached (id, g_quark_from_string (interface), property);
  if (value == nullptr)
    return "NULL";
  gchar *text = g_variant_print (value, FALSE);
  std::string out = text;
  g_free (text);
  g_variant_unref (value);
  return out;
}

/* A table of @filter keeping every interface with values, synced from
 * @reply and the signals @before it. */
void
synced (ObjectTable &table, const char *reply, const std::vector<std::string> &before,
        ObjectEvents &events)
{
  table.keep_every_interface (true);
  table.begin_sync ();
  for (const std::string &signal : before)
    feed (table, signal, events);
  GVariant *tree = parsed (reply);
  table.sync_done (tree, events);
  g_variant_unref (tree);
}

}  // namespace

TEST (ObjectTableEveryInterface, JoinsAndLeavesOfAnObjectThatStaysAreReportedAndTheRestRecorded)
{
  ObjectTable table ("/b", {kBlock}, 100, 10);
  ObjectEvents events;
  /* /b/2 has only an unfollowed interface; /b/1 gained one before the reply. */
  synced (table,
          "({objectpath '/b/1': {'org.example.Block': @a{sv} {}},"
          " '/b/2': {'org.example.Filesystem': {'Size': <2>}}},)",
          {"A (objectpath '/b/1', {'org.example.Filesystem': {'Size': <1>}})"}, events);
  // /b/2 is recorded but has no followed interface, so it gets neither an event nor an id.
  EXPECT_THAT (describe (events), testing::ElementsAre ("+100 /b/1 {'org.example.Block': {}}"))
      << "what joined before the reply comes with the object, unreported";
  EXPECT_THAT (interfaces_of (table, 100), testing::ElementsAre (kBlock, kFs));
  EXPECT_EQ (cached (table, 100, kFs, "Size"), "1");

  events.clear ();
  // Six signals give five events, the repeated Other being silent. Losing Block ends id 100 even
  // though Other is still there, because Block alone is followed; when Block returns, /b/1 is a
  // new object with id 102.
  for (const char *signal :
       {"A (objectpath '/b/1', {'org.example.Other': {'On': <true>}})",
        "A (objectpath '/b/1', {'org.example.Other': {'On': <false>}})",  /* again: nothing */
        "R (objectpath '/b/1', ['org.example.Filesystem', 'org.example.Never'])",
        "A (objectpath '/b/2', {'org.example.Block': {'Ro': <true>}})",
        "R (objectpath '/b/1', ['org.example.Block'])",
        "A (objectpath '/b/1', {'org.example.Block': @a{sv} {}})"})
    feed (table, signal, events);
  EXPECT_THAT (describe (events),
               testing::ElementsAre ("+100 /b/1 org.example.Other {'On': <true>}",
                                     "-100 /b/1 org.example.Filesystem",
                                     "+101 /b/2 {'org.example.Block': {'Ro': <true>}}",
                                     "-100 /b/1", "+102 /b/1 {'org.example.Block': {}}"));
  // Filesystem comes first because it was recorded from the reply, long before Block made the
  // object followed.
  EXPECT_THAT (interfaces_of (table, 101), testing::ElementsAre (kFs, kBlock))
      << "an object keeps what it had before it was followed";
  EXPECT_EQ (cached (table, 101, kFs, "Size"), "2");
  EXPECT_THAT (interfaces_of (table, 102), testing::ElementsAre ("org.example.Other", kBlock))
      << "and what it kept while it was not followed";
  // The repeated addition carried false, so this also shows that an addition of a known interface
  // leaves the cached values alone.
  EXPECT_EQ (cached (table, 102, "org.example.Other", "On"), "true");
  EXPECT_TRUE (interfaces_of (table, 100).empty ());

  events.clear ();
  table.clear (events);
  // The order is that of being followed: /b/1 was in the table first, but its present id dates
  // from after /b/2 got 101.
  EXPECT_THAT (describe (events), testing::ElementsAre ("-101 /b/2", "-102 /b/1"));
  EXPECT_EQ (table.interfaces_of (101), nullptr);
}

TEST (ObjectTableEveryInterface, PropertyChangesApplyToInterfacesTheObjectHasAndNothingElse)
{
  ObjectTable table ("/b", {kBlock}, 100, 10);
  ObjectEvents events;
  synced (table,
          "({objectpath '/b/1': {'org.example.Block': {'Size': <1>, 'Label': <'a'>}},"
          " '/b/2': {'org.example.Filesystem': {'Size': <5>}}},)",
          {}, events);
  struct Case {
    const char *path;
    const char *parameters;
    bool        reported;
  };
  // The parameters are the interface, the changed values and the names of properties that became
  // invalid. The result tells whether a followed object changed, so the third row returns false
  // although its value is recorded.
  const Case cases[] = {
    {"/b/1", "('org.example.Block', {'Size': <2>}, ['Label'])", true},
    {"/b/1", "('org.example.Filesystem', {'Size': <9>}, @as [])", false},  /* not its own */
    {"/b/2", "('org.example.Filesystem', {'Size': <6>}, @as [])", false},  /* not followed */
    {"/b/9", "('org.example.Block', {'Size': <7>}, @as [])", false},        /* unknown */
    {"/b/1", "('org.example.Block', 'not a dict', @as [])", false},         /* malformed */
  };
  for (const Case &c : cases)
    {
      halvix::objects::PropertyChange change;
      GVariant *parameters = parsed (c.parameters);
      EXPECT_EQ (table.properties_changed (c.path, parameters, change), c.reported) << c.parameters;
      // Released before the values are read, so the change must hold its own references.
      g_variant_unref (parameters);
      if (c.reported)
        {
          // Changed values come first, then the invalidated names, which are marked by a null
          // value.
          ASSERT_EQ (change.values.size (), 2u);
          EXPECT_EQ (change.values[0].first, "Size");
          EXPECT_EQ (g_variant_get_int32 (change.values[0].second), 2);
          EXPECT_EQ (change.values[1].first, "Label");
          EXPECT_EQ (change.values[1].second, nullptr);
        }
    }
  EXPECT_EQ (cached (table, 100, kBlock, "Size"), "2");
  // An invalidated property loses its cached value; the old 'a' must not be served any longer.
  EXPECT_EQ (cached (table, 100, kBlock, "Label"), "NULL");

  /* The not-yet-followed object's values were kept current meanwhile. */
  feed (table, "A (objectpath '/b/2', {'org.example.Block': @a{sv} {}})", events);
  // The id is 101, given when Block arrived. The 6 shows that the earlier change was recorded
  // though it was not reported.
  EXPECT_EQ (cached (table, 101, kFs, "Size"), "6");

  /* A fetched value lands only on the object it was asked for. */
  const guint64 serial = table.serial_of (100);
  GVariant *label = g_variant_ref_sink (g_variant_new_string ("b"));
  EXPECT_TRUE (table.set_cached (100, serial, g_quark_from_string (kBlock), "Label", label));
  EXPECT_FALSE (table.set_cached (100, serial + 1, g_quark_from_string (kBlock), "Label", label));
  g_variant_unref (label);
  // The value outlives the release above, so the table keeps its own reference, and the refused
  // call did not disturb it.
  EXPECT_EQ (cached (table, 100, kBlock, "Label"), "'b'");
}

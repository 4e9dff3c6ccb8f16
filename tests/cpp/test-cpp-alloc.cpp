/* Allocation counts of the C++ layer against the C ways, with malloc
 * interposed in this binary and G_SLICE=always-malloc (so that GLib's list
 * nodes are counted too). Only allocations of the test's own thread are
 * counted: GDBus's worker thread runs beside it.
 *
 * The counts need the interposed malloc: under AddressSanitizer (which
 * owns malloc) it is not built, and under valgrind (which replaces it) the
 * tests skip.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "harness.h"

#include <halvix.hpp>

#include <pthread.h>
#include <valgrind/valgrind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
// Counts allocations by replacing malloc, calloc and realloc with wrappers, and compares the C++
// layer with the bare host calls and with handwritten C code. A test hands a callable to count,
// which notes the calling thread, resets the total, and turns counting on just while the callable
// runs. The fixture skips a run in which the numbers would be wrong and proves the counter with
// one known allocation first. Several tests run the measured code once beforehand, so that
// first-use costs stay out of the comparison.
#define HALVIX_ALLOC_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer this way. The test is nested because a preprocessor without
// __has_feature could not parse it on the same line as the defined check.
#define HALVIX_ALLOC_COUNTS 0
#endif
#endif
#ifndef HALVIX_ALLOC_COUNTS
#define HALVIX_ALLOC_COUNTS 1
#endif

using namespace halvix::test;

/* ---- The counter ------------------------------------------------------------ */

namespace {
// Atomic because allocations in other threads read it while the test's thread switches it.
std::atomic<bool> counting{false};
// Written by count before counting is switched on, and compared only while it is on.
pthread_t         counted_thread;
// A plain integer is enough, as it grows only in the thread being counted.
std::size_t       allocations = 0;

// Runs inside malloc, so it must not allocate itself: that would call back into the wrapper
// without end.
inline void
note_allocation ()
{
  if (counting.load (std::memory_order_relaxed) && pthread_equal (pthread_self (), counted_thread))
    allocations++;
}
}  // namespace

#if HALVIX_ALLOC_COUNTS
extern "C" {
// glibc's own entry points under their internal names. The wrappers forward to these because
// calling malloc from its own replacement would recurse.
void *__libc_malloc (size_t size);
void *__libc_calloc (size_t n, size_t size);
void *__libc_realloc (void *p, size_t size);
void  __libc_free (void *p);

void *
malloc (size_t size)
{
  note_allocation ();
  return __libc_malloc (size);
}
void *
calloc (size_t n, size_t size)
{
  note_allocation ();
  return __libc_calloc (n, size);
}
// Counts as one allocation whether the block grows in place or moves.
void *
realloc (void *p, size_t size)
{
  note_allocation ();
  return __libc_realloc (p, size);
}
// Freeing is not counted; it is forwarded so that blocks go back to the same allocator they came
// from.
void
free (void *p)
{
  __libc_free (p);
}
}
#endif

HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

/* Allocations made by @body in this thread. */
std::size_t
count (const std::function<void ()> &body)
{
  // The thread and the total are set before counting is switched on, so no allocation is judged
  // against values from an earlier run. The caller has already built the std::function by then, so
  // its own storage is not part of the total.
  counted_thread = pthread_self ();
  allocations = 0;
  counting = true;
  body ();
  counting = false;
  return allocations;
}

class Allocations : public ::testing::Test {
 protected:
  void SetUp () override
  {
    if (!HALVIX_ALLOC_COUNTS)
      GTEST_SKIP () << "malloc is not interposed under AddressSanitizer";
    if (RUNNING_ON_VALGRIND)
      GTEST_SKIP () << "valgrind replaces malloc, so it cannot be counted here";
    // GLib versions with a slice allocator would otherwise take list nodes from blocks obtained
    // earlier, and the C list would look cheaper than it is.
    if (g_strcmp0 (g_getenv ("G_SLICE"), "always-malloc") != 0)
      GTEST_SKIP () << "run with G_SLICE=always-malloc (meson test does), or GLib's list "
                       "nodes come from its slab and are not counted";
    /* Without its own counter it would look allocation-free. */
    ASSERT_EQ (count ([] { g_free (g_malloc (8)); }), 1u);
    // Keeps the host's record of calls, which the tests here do not read, out of the counts.
    evhost_producer_set_recording (producer, FALSE);
  }
  // Runs after the test body has returned, so plugins that are local to a test are gone before the
  // producer they refer to.
  ~Allocations () override { evhost_producer_free (producer); }

  EvhostProducer *producer = evhost_producer_new ();
};

/* ---- Dispatch ------------------------------------------------------------------ */

TEST_F (Allocations, DispatchAllocatesOnlyWhatTheHostDoes)
{
  halvix::Plugin plugin (&producer);
  ASSERT_TRUE (plugin.declare (1, "ev"));
  gpointer k = const_cast<char *> ("k"), v = const_cast<char *> ("v");

  struct Row {
    int                          pairs;
    std::function<void ()>       layer;
  };
  const Row rows[] = {
      {0, [&] { (void) plugin.dispatch (1); }},
      {1, [&] { (void) plugin.dispatch (1, halvix::pair ("k", "v")); }},
      {3, [&] {
         (void) plugin.dispatch (1, halvix::pair ("a", "1"), halvix::pair ("b", "2"),
                                 halvix::pair ("c", "3"));
       }},
      {8, [&] {
         (void) plugin.dispatch (1, halvix::pair ("a", "1"), halvix::pair ("b", "2"),
                                 halvix::pair ("c", "3"), halvix::pair ("d", "4"),
                                 halvix::pair ("e", "5"), halvix::pair ("f", "6"),
                                 halvix::pair ("g", "7"), halvix::pair ("h", "8"));
       }},
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.pairs);
      // The baseline: the same event sent by calling the host directly. It uses handle 1, the one
      // given to the plugin's only event.
      const auto host = [&] {
        void *event = event_producer_prepare_event (producer, 1);
        for (int i = 0; i < row.pairs; i++)
          event_set_value (event, k, v);
        GError *error = nullptr;
        event_producer_send_event (producer, event, &error);
        event_free (event);
      };
      const auto c_list = [&] {
        GList *list = nullptr;
        // The value is prepended before the key, so the key ends up in front, as the dispatch
        // expects. Each pair costs two list nodes.
        for (int i = 0; i < row.pairs; i++)
          list = g_list_prepend (g_list_prepend (list, v), k);
        GError *error = nullptr;
        halvix_plugin_dispatch_event_list (plugin.c (), 1, list, &error);
        g_list_free (list);
      };
      // One uncounted run of each, so that anything set up on first use does not burden whichever
      // is measured first.
      host ();
      row.layer ();
      c_list ();
      const std::size_t by_host = count (host), by_layer = count (row.layer),
                        by_c = count (c_list);
      EXPECT_EQ (by_layer, by_host);
      // The C way pays for its list nodes on top of the host's work: for 3 pairs that is 6 more
      // allocations, for 8 pairs 16.
      EXPECT_EQ (by_c, by_host + 2 * static_cast<std::size_t> (row.pairs));
      std::printf ("dispatch of %d pairs: host %zu, layer %zu, C list %zu allocations\n",
                   row.pairs, by_host, by_layer, by_c);
    }
}

/* ---- Registration ---------------------------------------------------------------- */

TEST_F (Allocations, RegisteringSlotsAndRoutesAllocatesNothing)
{
  halvix::DbusPlugin<8> dbus (&producer);
  int n = 0;
  // Handlers capture this pointer by value, which keeps each capture to a single pointer.
  int *p = &n;
  // All registrations are counted together, and no test macro stands inside, since a macro that
  // allocated would be counted too.
  const std::size_t made = count ([&] {
    dbus.on_service_up ([p] { (*p)++; });
    dbus.on_service_down ([p] { (*p)--; });
    dbus.on_mismatch ([p] (int, const char *, GVariant *) { (*p)++; });
    (void) dbus.on_signal (1, "Changed", [p] (const char *, const char *) { (*p)++; });
    (void) dbus.on_signal (1, "NameNeverSeenBeforeInThisProcess", [p] (std::uint32_t) { (*p)++; });
    (void) dbus.on_signal (2, "Many", [p] (const std::vector<std::string> &, halvix::VariantRef) {
      (*p)++;
    });
    (void) dbus.on_property_changed (1, "Name", [p] (std::string_view) { (*p)++; });
    (void) dbus.on_property_changed (2, "Calls", [&dbus] (std::uint32_t) { (void) dbus.c (); });
  });
  EXPECT_EQ (made, 0u);
}

/* While the service is up, a route connects its record's handler at once:
 * the first of its kind costs GLib's connection, the next ones nothing. */
TEST_F (Allocations, ARouteAddedWhileUpAllocatesOnlyForItsRecordsFirstHandler)
{
  // Declared first and so destroyed last: the main context outlives the service process and the
  // plugin.
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());
  halvix::DbusPlugin<8> dbus (&producer);
  int n = 0;
  int *p = &n;
  dbus.on_service_up ([p] { (*p)++; });
  // Added before the watch, so the record already has its signal handler once the service is up.
  // The later "Tick" route can then be free.
  ASSERT_TRUE (dbus.on_signal (1, "Changed", [p] (const char *, const char *) { (*p)++; }));
  ASSERT_TRUE (dbus.watch (1, service.bus_name ().c_str (), object_path (0).c_str (),
                           kMethodInterface, kPropertiesInterface));
  ASSERT_TRUE (wait_until ([&] { return n == 1; }, "service_up"));

  // Signals of one record share a handler, so this second signal route only fills a slot and
  // allocates nothing.
  EXPECT_EQ (count ([&] { (void) dbus.on_signal (1, "Tick", [p] (std::uint32_t) { (*p)++; }); }), 0u);
  // No property route exists yet, so this one makes the record connect its property handler and
  // pays for it.
  const std::size_t first =
      count ([&] { (void) dbus.on_property_changed (1, "Name", [p] (std::string_view) { (*p)++; }); });
  EXPECT_GE (first, 1u);
  // The exact cost is GLib's affair, so a small range is allowed. The lower bound shows that a
  // connection really was made and that the zeros around it mean something.
  EXPECT_LE (first, 5u);
  // The property handler is connected by now, so the second property route is free again.
  EXPECT_EQ (count ([&] { (void) dbus.on_property_changed (1, "Calls", [p] (std::uint32_t) { (*p)++; }); }),
             0u);
  std::printf ("first property route while up: %zu allocations\n", first);
}

/* ---- Signal handlers --------------------------------------------------------------- */

/* The C example's handler: check the shape, unpack with "&s", build a list
 * and dispatch it. */
void
c_handler (HalvixPluginDbus *plugin, int, GVariant *parameters)
{
  // The shape is checked first because g_variant_get treats a format that does not match the value
  // as a programming error.
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sss)")))
    return;
  const gchar *name, *old_owner, *new_owner;
  // The & makes g_variant_get return pointers into the variant instead of copies. They stay valid
  // while parameters lives, which covers the dispatch below, and must not be freed.
  g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  GList *pairs = nullptr;
  // Built from the back, value before key and last pair first, so the finished list reads name,
  // old_owner, new_owner, each key followed by its value.
  pairs = g_list_prepend (pairs, const_cast<gchar *> (new_owner));
  pairs = g_list_prepend (pairs, const_cast<char *> ("new_owner"));
  pairs = g_list_prepend (pairs, const_cast<gchar *> (old_owner));
  pairs = g_list_prepend (pairs, const_cast<char *> ("old_owner"));
  pairs = g_list_prepend (pairs, const_cast<gchar *> (name));
  pairs = g_list_prepend (pairs, const_cast<char *> ("name"));
  GError *error = nullptr;
  if (!halvix_plugin_dispatch_event_list (&plugin->parent, 1, pairs, &error))
    g_clear_error (&error);
  // Frees the six nodes only; the strings belong to the variant or are literals.
  g_list_free (pairs);
}

TEST_F (Allocations, ATypedSignalHandlerAllocatesNoMoreThanTheCHandler)
{
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());

  HalvixPluginDbus *c_plugin = halvix_plugin_dbus_new (&producer);
  c_plugin->signal_received = c_handler;
  int c_ups = 0;
  // The C plugin has no captures, so its callback reaches the counter through user_data.
  c_plugin->user_data = &c_ups;
  c_plugin->service_up = [] (HalvixPluginDbus *plugin) { (*static_cast<int *> (plugin->user_data))++; };
  ASSERT_TRUE (halvix_plugin_declare_event (&c_plugin->parent, 1, const_cast<char *> ("c"), nullptr));
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (c_plugin, 1, service.bus_name ().c_str (),
                                                    object_path (0).c_str (), kMethodInterface,
                                                    nullptr));

  halvix::DbusPlugin<> dbus (&producer);
  int ups = 0;
  int *u = &ups;
  dbus.on_service_up ([u] { (*u)++; });
  ASSERT_TRUE (dbus.declare (1, "cpp"));
  ASSERT_TRUE (dbus.on_signal (1, "NameOwnerChanged",
                               [&dbus] (const char *name, const char *old_owner, const char *new_owner) {
                                 (void) dbus.dispatch (1, halvix::pair ("name", name),
                                                       halvix::pair ("old_owner", old_owner),
                                                       halvix::pair ("new_owner", new_owner));
                               }));
  ASSERT_TRUE (dbus.watch (1, service.bus_name ().c_str (), object_path (0).c_str (),
                           kMethodInterface));
  // Both must be up before going on, because the proxies used below are taken from the records of
  // running connections.
  ASSERT_TRUE (wait_until ([&] { return ups == 1 && c_ups == 1; }, "both plugins up"));
  auto *c_record = static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (c_plugin->connections, GINT_TO_POINTER (1)));
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (c_plugin, 1, "NameOwnerChanged", nullptr));

  // Sinking the floating reference gives the test one of its own, so the same variant can be
  // emitted four times and is released once at the end.
  GVariant *parameters = g_variant_ref_sink (g_variant_new ("(sss)", "org.example.Name", "", ":1.7"));
  // Emits the signal on the proxy itself instead of sending it over the bus. The handler then runs
  // inside the call and in this thread, which is what lets count see its allocations.
  const auto emit_on = [parameters] (GDBusProxy *proxy) {
    return [proxy, parameters] {
      g_signal_emit_by_name (proxy, "g-signal", ":1.1", "NameOwnerChanged", parameters);
    };
  };
  const auto by_c = emit_on (c_record->method_proxy);
  const auto by_layer = emit_on (dbus.record (1)->method_proxy);
  const guint64 sent = evhost_producer_sent_events (producer);
  // One uncounted emission for each side keeps first-use costs out of both numbers.
  by_c ();
  by_layer ();
  const std::size_t c_count = count (by_c), layer_count = count (by_layer);
  // Two uncounted and two counted emissions make four events. This matters because a handler that
  // returned early would allocate little and pass the next check for the wrong reason.
  EXPECT_EQ (evhost_producer_sent_events (producer), sent + 4);
  // Both numbers include GLib's cost of emitting the signal and the host's cost of the event, so
  // the difference comes from the handlers.
  EXPECT_LE (layer_count, c_count);
  std::printf ("typed (sss) signal to a 3-pair event: C handler %zu, layer %zu allocations\n",
               c_count, layer_count);
  g_variant_unref (parameters);
  // The C plugin has to be destroyed by hand, while the C++ one goes with its scope.
  halvix_plugin_dbus_destroy (c_plugin);
}

}  // namespace

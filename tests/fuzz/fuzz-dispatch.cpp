/* Fuzz target: halvix_plugin_dispatch_event_list() and the C++ layer's
 * dispatch() with random lists against the recording host.
 *
 * Each input is a program of operations on one plugin: declarations with
 * the host's handle scripted (the next one, 0, or below), withdrawals,
 * the host scripted to refuse the prepare, a value or the send (with or
 * without an error), and dispatches of lists of any length, odd ones
 * included, of NULLs, short and long strings, with the error location
 * NULL, empty or already holding an error. A small model of the declared
 * ids predicts each result; every event prepared is freed, every error
 * handed back is the documented one, and the host sees exactly the pairs
 * of a list that reached it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "fuzz-common.h"

#include <evhost.h>
#include <halvix.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using halvix::fuzz::Reader;

struct Sent {
  guint                 events = 0;
  std::vector<gpointer> pairs; /* of the latest event */
};

void
on_sent (const EvhostEvent *event, gpointer data)
{
  auto *sent = static_cast<Sent *> (data);
  sent->events++;
  sent->pairs.clear ();
  for (guint i = 0; i < evhost_event_get_n_pairs (event); i++)
    {
      gpointer first = nullptr, second = nullptr;
      evhost_event_get_pair (event, i, &first, &second);
      sent->pairs.push_back (first);
      sent->pairs.push_back (second);
    }
}

/* What the host was scripted to do for the next event. */
struct Script {
  bool refuse_prepare = false;
  bool refuse_value = false;
  bool send_scripted = false;
  int  send = 1;     /* the send's result */
  bool send_error = false;
};

const char *const kWords[] = {"", "key", "value", "on_battery", "true", "\xff\xfe not UTF-8"};

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  halvix::fuzz::make_criticals_fatal ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  Reader in (data, size);
  EvhostProducer *producer = evhost_producer_new ();
  Sent sent;
  evhost_producer_set_sink (producer, on_sent, &sent);
  std::map<int, int> declared; /* id -> handle, as the plugin should store it */
  int next_handle = 1;
  Script script;
  std::vector<std::string> strings; /* keeps the list's strings alive */
  {
    halvix::Plugin plugin (&producer);
    for (int op = 0; op < 64 && !in.done (); op++)
      {
        const std::uint8_t code = in.byte ();
        const int id = static_cast<int> (in.byte () % 8) - 2;
        switch (code % 8)
          {
          case 0: /* declare: the next handle, or a scripted 0 or -1 */
            {
              const std::uint8_t how = in.byte () % 4;
              int handle = next_handle;
              if (how == 1 || how == 2)
                {
                  handle = how == 1 ? 0 : -1;
                  evhost_script (producer, EVHOST_CALL_REGISTER, handle);
                }
              else
                next_handle++;
              const bool accepted = plugin.declare (id, "event");
              FUZZ_CHECK (accepted == (handle != 0));
              declared[id] = handle;
              break;
            }
          case 1:
            plugin.undeclare (id);
            if (const auto found = declared.find (id); found != declared.end () && found->second != 0)
              declared.erase (found);
            break;
          /* One scripted result of each kind at most: the host queues them. */
          case 2:
            if (!script.refuse_prepare)
              evhost_script (producer, EVHOST_CALL_PREPARE, 0);
            script.refuse_prepare = true;
            break;
          case 3:
            if (!script.refuse_value)
              evhost_script (producer, EVHOST_CALL_SET_VALUE, 0);
            script.refuse_value = true;
            break;
          case 4:
            if (script.send_scripted)
              break;
            script.send_scripted = true;
            script.send = in.byte () % 2;
            script.send_error = script.send == 0 && in.byte () % 2 == 0;
            if (script.send_error)
              evhost_script_send_error (producer, 0, G_IO_ERROR, G_IO_ERROR_FAILED, "refused");
            else
              evhost_script (producer, EVHOST_CALL_SEND, script.send);
            break;
          case 5: /* dispatch_event_list with a random list */
          case 6: /* the same through the C++ layer, pairs only */
            {
              std::size_t n = in.byte ();
              if (n == 255)
                n = 2000;
              else
                n %= 24;
              if (code % 8 == 6)
                n &= ~std::size_t (1);
              strings.clear ();
              strings.reserve (n);
              std::vector<gpointer> values;
              for (std::size_t i = 0; i < n; i++)
                {
                  const std::uint8_t kind = in.byte ();
                  if (kind % 4 == 0)
                    values.push_back (nullptr);
                  else if (kind % 4 == 1)
                    values.push_back (const_cast<char *> (kWords[kind / 4 % G_N_ELEMENTS (kWords)]));
                  else
                    {
                      std::size_t got = 0;
                      const std::uint8_t *bytes = in.take (kind % 4 == 2 ? kind / 4 : 4096, &got);
                      strings.emplace_back (reinterpret_cast<const char *> (bytes), got);
                      values.push_back (const_cast<char *> (strings.back ().c_str ()));
                    }
                }
              const std::uint8_t where = in.byte () % 3; /* NULL, empty, already set */
              const guint before = sent.events;
              const auto found = declared.find (id);
              const bool dispatchable = found != declared.end () && found->second > 0;
              bool result = false;
              GError *error = nullptr;
              if (code % 8 == 5)
                {
                  GList *list = nullptr;
                  for (auto it = values.rbegin (); it != values.rend (); ++it)
                    list = g_list_prepend (list, *it);
                  if (where == 2)
                    error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_EXISTS, "earlier");
                  result = halvix_plugin_dispatch_event_list (plugin.c (), id, list,
                                                              where == 0 ? nullptr : &error) != FALSE;
                  g_list_free (list);
                  if (where == 2)
                    {
                      FUZZ_CHECK (!result);
                      FUZZ_CHECK (g_error_matches (error, HALVIX_PLUGIN_ERROR,
                                                   HALVIX_PLUGIN_ERROR_ALREADY_SET));
                    }
                  else if (n % 2 == 1)
                    {
                      FUZZ_CHECK (!result);
                      FUZZ_CHECK (where == 0 || g_error_matches (error, HALVIX_PLUGIN_ERROR,
                                                                 HALVIX_PLUGIN_ERROR_INVALID_LIST));
                    }
                  else if (found == declared.end ())
                    {
                      FUZZ_CHECK (!result);
                      FUZZ_CHECK (where == 0 || g_error_matches (error, HALVIX_PLUGIN_ERROR,
                                                                 HALVIX_PLUGIN_ERROR_FAILED));
                    }
                  g_clear_error (&error);
                }
              else
                {
                  halvix::Result<void> r;
                  auto p = [&] (std::size_t i) {
                    return halvix::pair (values[2 * i], values[2 * i + 1]);
                  };
                  switch (n / 2)
                    {
                    case 0: r = plugin.dispatch (id); break;
                    case 1: r = plugin.dispatch (id, p (0)); break;
                    case 2: r = plugin.dispatch (id, p (0), p (1)); break;
                    default: r = plugin.dispatch (id, p (0), p (1), p (2)); n = 6; break;
                    }
                  result = bool (r);
                  /* A refusal always carries an error. */
                  FUZZ_CHECK (result || bool (r.error ()));
                  if (found == declared.end ())
                    FUZZ_CHECK (r.error ().matches (HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED));
                }
              const bool reached = (where != 2 || code % 8 == 6) && n % 2 == 0 && dispatchable &&
                                   !script.refuse_prepare;
              /* A refused pair frees the event unsent. */
              if (reached && script.send != 0 && !(script.refuse_value && n > 0))
                {
                  FUZZ_CHECK (sent.events == before + 1);
                  /* The host holds exactly the list's pairs. */
                  FUZZ_CHECK (sent.pairs.size () == n);
                  for (std::size_t i = 0; i < n; i++)
                    FUZZ_CHECK (sent.pairs[i] == values[i]);
                  FUZZ_CHECK (result);
                }
              else
                {
                  FUZZ_CHECK (sent.events == before);
                  if (!dispatchable || n % 2 == 1)
                    FUZZ_CHECK (!result);
                }
              if (dispatchable && n % 2 == 0 && (where != 2 || code % 8 == 6))
                {
                  /* The scripted results were used up by this event. */
                  evhost_script_clear (producer);
                  script = Script{};
                }
              break;
            }
          case 7: /* the single dispatch: nothing reported, nothing kept */
            plugin.dispatch_one (id, kWords[in.byte () % G_N_ELEMENTS (kWords)], nullptr);
            if (const auto found = declared.find (id); found != declared.end () && found->second > 0)
              {
                evhost_script_clear (producer);
                script = Script{};
              }
            break;
          }
        FUZZ_CHECK (evhost_producer_live_events (producer) == 0);
        evhost_producer_clear_calls (producer);
      }
    evhost_script_clear (producer);
  }
  evhost_producer_free (producer);
  return 0;
}

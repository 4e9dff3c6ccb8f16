/* Benchmarks that run the library and its baseline side by side: each
 * iteration runs one of each, in alternating order, so that the noise of
 * the machine falls on both alike. They report the median of each as the
 * counters "library" and "baseline".
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double
median (std::vector<double> values)
{
  if (values.empty ())
    return 0;
  auto middle = values.begin () + static_cast<std::ptrdiff_t> (values.size () / 2);
  std::nth_element (values.begin (), middle, values.end ());
  return *middle;
}

/* Samples of both sides; reports their medians on destruction. The order
 * of the two alternates from round to round, and from one repetition to
 * the next through *turn, which the benchmark keeps. */
class Paired {
 public:
  Paired (benchmark::State &state, unsigned *turn) : state_ (state), turn_ (*turn) {}
  ~Paired ()
  {
    if (library.empty () || baseline.empty ())
      return;
    state_.counters["library"] = median (library);
    state_.counters["baseline"] = median (baseline);
  }
  Paired (const Paired &) = delete;
  Paired &operator= (const Paired &) = delete;

  /* Runs both, in turn order, and keeps what each returns as a sample. */
  template <typename Library, typename Baseline>
  void
  round (Library run_library, Baseline run_baseline)
  {
    if (turn_++ % 2 == 0)
      {
        library.push_back (run_library ());
        baseline.push_back (run_baseline ());
      }
    else
      {
        baseline.push_back (run_baseline ());
        library.push_back (run_library ());
      }
  }

  std::vector<double> library;
  std::vector<double> baseline;

 private:
  benchmark::State &state_;
  unsigned         &turn_;
};

/* Nanoseconds per call of fn over a batch of n calls. */
template <typename Fn>
double
ns_per_call (Fn fn, int n)
{
  const auto start = std::chrono::steady_clock::now ();
  for (int i = 0; i < n; i++)
    fn ();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now () - start;
  return spent.count () / n;
}

/* Microseconds that fn takes. */
template <typename Fn>
double
us_of (Fn fn)
{
  const auto start = std::chrono::steady_clock::now ();
  fn ();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now () - start;
  return spent.count ();
}

}  // namespace bench

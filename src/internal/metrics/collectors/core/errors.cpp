/*
 * Holds the one shared no-data error, built on first call and kept.
 */
#include "internal/metrics/collectors/core/collector.h"

namespace corvath::metrics::core {

const errors::Error& ErrNoData() {
  static const errors::Error err = errors::Error::New("collector returned no data");
  return err;
}

}  // namespace corvath::metrics::core

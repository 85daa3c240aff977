/*
 * Builds the message of RowIndexError from the 0-based row asked for and the matrix's row count,
 * and keeps both.
 */
#include "simulate.h"

#include <string>

namespace tarnwick {

RowIndexError::RowIndexError(int index, int extent)
    : std::out_of_range("Row index is out of bounds: [index=" +
                        std::to_string(index) +
                        "; row extent=" + std::to_string(extent) + "]."),
      index_(index),
      extent_(extent) {}

}  // namespace tarnwick

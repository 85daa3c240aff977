// Failure messages shared by the kernels. The texts are the ones R users see
// (and may catch by class), so they are built here once.
#ifndef TARNWICK_ERRORS_H
#define TARNWICK_ERRORS_H

#include <stdexcept>
#include <string>

namespace tarnwick {

// "<op>: incompatible matrix dimensions: <r1>x<c1> and <r2>x<c2>"
[[noreturn]] inline void throw_size_mismatch(const char* op, unsigned long r1,
                                             unsigned long c1, unsigned long r2,
                                             unsigned long c2) {
  throw std::logic_error(std::string(op) +
                         ": incompatible matrix dimensions: " +
                         std::to_string(r1) + "x" + std::to_string(c1) +
                         " and " + std::to_string(r2) + "x" +
                         std::to_string(c2));
}

// A column vector broadcast over a matrix with another row count.
[[noreturn]] inline void throw_each_col_mismatch(unsigned long expected_rows,
                                                 unsigned long got_rows,
                                                 unsigned long got_cols) {
  throw std::logic_error("each_col(): incompatible size; expected " +
                         std::to_string(expected_rows) + "x1, got " +
                         std::to_string(got_rows) + "x" +
                         std::to_string(got_cols));
}

// A row vector broadcast over a matrix with another column count.
[[noreturn]] inline void throw_each_row_mismatch(unsigned long expected_cols,
                                                 unsigned long got_rows,
                                                 unsigned long got_cols) {
  throw std::logic_error("each_row(): incompatible size; expected 1x" +
                         std::to_string(expected_cols) + ", got " +
                         std::to_string(got_rows) + "x" +
                         std::to_string(got_cols));
}

[[noreturn]] inline void throw_index_error(const char* message) {
  throw std::out_of_range(message);
}

constexpr char kElementIndexError[] = "Mat::operator(): index out of bounds";
constexpr char kRowIndexError[] = "Mat::row(): index out of bounds";

}  // namespace tarnwick

#endif

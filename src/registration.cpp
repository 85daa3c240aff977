// The routines R calls through .Call, in the order of the table below (the
// fourteen original routines first, newer ones after them), and
// the load-time entry point that registers them. Their wrappers live in the
// glue file of each subsystem.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
// C linkage keeps these names unmangled, matching the strings in the table below; each routine
// takes and returns only SEXP, and its count of parameters must equal the arity given for it
// there.
SEXP _Tarnwick_log_sum_cpp(SEXP);
SEXP _Tarnwick_log_rowSums_cpp(SEXP);
SEXP _Tarnwick_log_colSums_cpp(SEXP);
SEXP _Tarnwick_log_forward_algorithm_cpp(SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_log_backward_algorithm_cpp(SEXP, SEXP, SEXP);
SEXP _Tarnwick_log_gamma_cpp(SEXP, SEXP);
SEXP _Tarnwick_log_xi_cpp(SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_expectation_step(SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_maximization_step(SEXP, SEXP, SEXP);
SEXP _Tarnwick_log_multivariate_normal_density(SEXP, SEXP, SEXP);
SEXP _Tarnwick_baum_welch(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                          SEXP, SEXP);
SEXP _Tarnwick_sample_multinomial(SEXP);
SEXP _Tarnwick_simulate_state_sequence(SEXP, SEXP, SEXP);
SEXP _Tarnwick_min_ewma_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_hmm_estep(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP, SEXP, SEXP);
SEXP _Tarnwick_hmm_mstep(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP, SEXP);
SEXP _Tarnwick_hmm_workspace(SEXP);
SEXP _Tarnwick_hmm_workspace_free(SEXP);
SEXP _Tarnwick_hmm_viterbi(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                           SEXP);
SEXP _Tarnwick_mewma_chart(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_mewma_simulate(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP, SEXP, SEXP);
SEXP _Tarnwick_set_threads(SEXP);
SEXP _Tarnwick_get_threads();
SEXP _Tarnwick_test_thread_rows(SEXP);
SEXP _Tarnwick_test_full_team(SEXP);
SEXP _Tarnwick_threads_used();
SEXP _Tarnwick_column_scales(SEXP);
SEXP _Tarnwick_part_stats_exact(SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_part_stats_finish(SEXP, SEXP, SEXP, SEXP);
SEXP _Tarnwick_logit_newton(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

namespace {

// Through the generic function pointer type, which the compiler accepts as a
// cast target for any function.
#define TARNWICK_ROUTINE(name, arity) \
  { #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), arity }

// R matches a .Call by the name string, and with an arity set it rejects a call that passes a
// different number of arguments. The all-null entry marks the end of the table for
// R_registerRoutines and must stay last.
const R_CallMethodDef call_entries[] = {
    TARNWICK_ROUTINE(_Tarnwick_log_sum_cpp, 1),
    TARNWICK_ROUTINE(_Tarnwick_log_rowSums_cpp, 1),
    TARNWICK_ROUTINE(_Tarnwick_log_colSums_cpp, 1),
    TARNWICK_ROUTINE(_Tarnwick_log_forward_algorithm_cpp, 4),
    TARNWICK_ROUTINE(_Tarnwick_log_backward_algorithm_cpp, 3),
    TARNWICK_ROUTINE(_Tarnwick_log_gamma_cpp, 2),
    TARNWICK_ROUTINE(_Tarnwick_log_xi_cpp, 4),
    TARNWICK_ROUTINE(_Tarnwick_expectation_step, 4),
    TARNWICK_ROUTINE(_Tarnwick_maximization_step, 3),
    TARNWICK_ROUTINE(_Tarnwick_log_multivariate_normal_density, 3),
    TARNWICK_ROUTINE(_Tarnwick_baum_welch, 10),
    TARNWICK_ROUTINE(_Tarnwick_sample_multinomial, 1),
    TARNWICK_ROUTINE(_Tarnwick_simulate_state_sequence, 3),
    TARNWICK_ROUTINE(_Tarnwick_min_ewma_cpp, 7),
    TARNWICK_ROUTINE(_Tarnwick_hmm_estep, 12),
    TARNWICK_ROUTINE(_Tarnwick_hmm_mstep, 11),
    TARNWICK_ROUTINE(_Tarnwick_hmm_workspace, 1),
    TARNWICK_ROUTINE(_Tarnwick_hmm_workspace_free, 1),
    TARNWICK_ROUTINE(_Tarnwick_hmm_viterbi, 9),
    TARNWICK_ROUTINE(_Tarnwick_mewma_chart, 7),
    TARNWICK_ROUTINE(_Tarnwick_mewma_simulate, 11),
    TARNWICK_ROUTINE(_Tarnwick_set_threads, 1),
    TARNWICK_ROUTINE(_Tarnwick_get_threads, 0),
    TARNWICK_ROUTINE(_Tarnwick_test_thread_rows, 1),
    TARNWICK_ROUTINE(_Tarnwick_test_full_team, 1),
    TARNWICK_ROUTINE(_Tarnwick_threads_used, 0),
    TARNWICK_ROUTINE(_Tarnwick_column_scales, 1),
    TARNWICK_ROUTINE(_Tarnwick_part_stats_exact, 4),
    TARNWICK_ROUTINE(_Tarnwick_part_stats_finish, 4),
    TARNWICK_ROUTINE(_Tarnwick_logit_newton, 7),
    {nullptr, nullptr, 0}};

#undef TARNWICK_ROUTINE

}  // namespace

// R calls this once when it loads the shared library, finding it by the name R_init_ followed by
// the library's name, so renaming the library means renaming this function.
extern "C" void R_init_Tarnwick(DllInfo* dll) {
  // Only .Call routines are registered; the null tables stand for the .C, .Fortran and .External
  // interfaces, which get no entries here.
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  // With dynamic lookup off, R resolves .Call names only through the table, so a routine left out
  // of it cannot be called by name even if its symbol is in the library.
  R_useDynamicSymbols(dll, FALSE);
}

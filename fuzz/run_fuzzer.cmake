# SPDX-License-Identifier: MIT
# Runs one libFuzzer binary for SECONDS on a fresh copy of the seed corpus in
# SEEDS, kept in WORK, so that what the run finds never lands in the source
# tree. Any crash, sanitizer report or leak makes the fuzzer exit non-zero,
# and that fails the test; the input that did it is saved in WORK.
#   cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DSECONDS=... -P run_fuzzer.cmake
foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/artifacts)
file(COPY ${SEEDS}/ DESTINATION ${WORK}/corpus)

execute_process(
  # The targets' own messages are noise; libFuzzer keeps its reports.
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1 -detect_leaks=1 -close_fd_mask=2
    -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
file(WRITE ${WORK}/log.txt "${out}")

string(REGEX MATCH "stat::number_of_executed_units: *([0-9]+)" _ "${out}")
set(runs "${CMAKE_MATCH_1}")
if(NOT rc EQUAL 0)
  message("${out}")
  message(FATAL_ERROR "${FUZZER} failed (exit ${rc}); inputs in ${WORK}/artifacts, log in ${WORK}/log.txt")
endif()
message(STATUS "${FUZZER}: ${runs} executions in ${SECONDS} s, no failure")

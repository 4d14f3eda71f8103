# The tests that start threads, built and run under ThreadSanitizer (DROVIK_TSAN): the task
# pool, the UI queue, the spinner ticker, the terminal's reader and its signal handlers, the
# work pool, the tree scan and its stoppable child runs, the summary store's concurrent
# reader, the summary refresh and its requests, the ignore-list planner, the goal's watcher,
# the sign-in server and its browser, the usage events, the model calls counted from many
# threads, and the HTTP client and the providers, whose transfers on many threads share one
# DNS and TLS-session cache. Only these are built: the whole suite a fourth time would cost
# CI as much again, and the rest runs on one thread.
set(DROVIK_TSAN_TESTS task_pool_test ui_queue_test spinner_ticker_test drovik_app_test terminal_test work_pool_test
    codebase_tree_scan_test codebase_child_process_test summary_store_test source_digests_test summary_requests_test
    skip_planner_test pipeline_goal_steps_test local_server_test web_signin_test login_command_test analytics_test
    llm_call_ai_test token_count_test http_test llm_provider_test)

# Cases ThreadSanitizer cannot run: a child forked from a threaded process that starts threads
# of its own is beyond it (the child dies or stalls at its first thread).
set(DROVIK_TSAN_SKIP_source_digests_test RefreshTest.KillingARefreshAtAnyMomentKeepsEveryFinishedGroup)
# The sanitizer's own threads count against a process limit, so a pool under a limit of three
# threads gets none of its own.
set(DROVIK_TSAN_SKIP_work_pool_test WorkPoolDeathTest.RefusedThreadsLeaveThePoolWithThoseItHas)

add_custom_target(tsan_tests)
foreach(name IN LISTS DROVIK_TSAN_TESTS)
  if(NOT TARGET ${name})
    continue()
  endif()
  add_dependencies(tsan_tests ${name})
  # One ctest entry per executable (labelled tsan), beside the per-case entries that
  # gtest_discover_tests makes; those stay unlabelled, so "ctest -L tsan" runs only these.
  get_target_property(test_dir ${name} SOURCE_DIR)
  set(filter "*")
  if(DEFINED DROVIK_TSAN_SKIP_${name})
    set(filter "*-${DROVIK_TSAN_SKIP_${name}}")
  endif()
  add_test(NAME tsan_${name} COMMAND ${name} --gtest_filter=${filter})
  set_tests_properties(tsan_${name} PROPERTIES LABELS tsan TIMEOUT 600 ENVIRONMENT
    "DROVIK_TEST_DATA=${test_dir}/data;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tools/tsan.supp")
endforeach()

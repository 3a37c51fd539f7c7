# Strict warnings for our own targets only; third-party headers come in as system includes.
function(jix_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    # __FILE__ relative to the source tree: task-log lines name files as "jixshared/log/task_log.cpp".
    target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()

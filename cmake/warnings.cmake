# Strict warnings for our own targets only; third-party headers come in as system includes.
#
# Warnings are errors only when asked for (scripts/test does, and so CI): a newer compiler's new warning must not
# stop an operator's build.
option(JIX_WERROR "Treat compiler warnings as errors in the project's own code" OFF)

function(jix_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(JIX_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC 12 at -O2 takes the sized operator delete of asio's coroutine frames for a mismatch with their
        # operator new (a false positive on every awaitable that is inlined far enough).
        target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
        # In a unity build every source is an included file of the batch's one translation unit, so GCC takes the
        # types of a file's own anonymous namespace, lambdas and coroutine frames for types of a header that leak
        # into other files' classes. That warning is about headers only.
        if(CMAKE_UNITY_BUILD)
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
    endif()
    # __FILE__ relative to the source tree: task-log lines name files as "jixshared/log/task_log.cpp".
    target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()

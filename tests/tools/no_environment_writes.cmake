# Fails when a source under TOOLS_DIR calls setenv, unsetenv, putenv or
# clearenv (also as std:: or :: names), naming each file and line.
set(call_pattern "(^|[^A-Za-z0-9_])(setenv|unsetenv|putenv|clearenv)[ \t]*\\(")

# The pattern itself, on lines that must and must not match, so that the
# check cannot pass by matching nothing.
foreach(line "setenv(\"A\", \"b\", 1);" "  ::unsetenv(name);" "std::putenv(s)" "clearenv ()")
  if(NOT line MATCHES "${call_pattern}")
    message(FATAL_ERROR "the pattern misses: ${line}")
  endif()
endforeach()
foreach(line "getenv(\"A\")" "my_setenv_helper(x)" "/* the variables are never set */")
  if(line MATCHES "${call_pattern}")
    message(FATAL_ERROR "the pattern matches: ${line}")
  endif()
endforeach()

file(GLOB_RECURSE sources LIST_DIRECTORIES false
     ${TOOLS_DIR}/*.c ${TOOLS_DIR}/*.cc ${TOOLS_DIR}/*.cpp ${TOOLS_DIR}/*.h ${TOOLS_DIR}/*.hpp)
list(LENGTH sources count)
if(count LESS 10)
  message(FATAL_ERROR "only ${count} sources under ${TOOLS_DIR}")
endif()
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "${call_pattern}")
      string(APPEND found "\n  ${source}:${number}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "environment variables are written in the tools:${found}")
endif()
message(STATUS "${count} sources, no environment variable written")

# Delay-loaded imports for the Windows build. The system libraries that are not KnownDLLs would be
# looked for beside the program first when it starts (a planted copy in the Downloads folder would
# run); delay-loaded, they are loaded at their first use, after start-up has restricted the search
# to the system folder.
#
# klq_delay_import(name dll): the target klq::delay_<name>, a delay-import library made from the
# mingw import library lib<name>.a (every function it exports) for <dll>.
function(klq_delay_import name dll)
  find_library(klq_implib_${name} NAMES lib${name}.a ${name} REQUIRED)
  execute_process(COMMAND ${CMAKE_NM} --defined-only ${klq_implib_${name}}
                  OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${klq_implib_${name}}")
  endif()
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" found "${syms}")
  set(exports "")
  foreach(s ${found})
    string(REPLACE " I __imp_" "" f "${s}")
    list(APPEND exports ${f})
  endforeach()
  list(REMOVE_DUPLICATES exports)
  list(SORT exports)
  list(JOIN exports "\n  " body)
  set(dir ${CMAKE_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${name}.def.new "LIBRARY ${dll}\nEXPORTS\n  ${body}\n")
  file(COPY_FILE ${dir}/${name}.def.new ${dir}/${name}.def ONLY_IF_DIFFERENT)
  set(lib ${dir}/lib${name}_delay.a)
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
  endif()
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${dir}/${name}.def --dllname ${dll} --output-delaylib ${lib}
    DEPENDS ${dir}/${name}.def
    VERBATIM)
  add_custom_target(klq_delay_${name}_lib DEPENDS ${lib})
  add_library(klq_delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(klq_delay_${name} PROPERTIES IMPORTED_LOCATION ${lib} INTERFACE_LINK_LIBRARIES delayimp)
  add_dependencies(klq_delay_${name} klq_delay_${name}_lib)
  add_library(klq::delay_${name} ALIAS klq_delay_${name})
endfunction()

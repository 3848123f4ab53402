# Configures (once) and builds the optimised simulation: cmake -DSRC=... -DBIN=... -DWERROR=... -P
if(NOT EXISTS ${BIN}/build.ninja)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -G Ninja -DCMAKE_BUILD_TYPE=Release
                          -DKLQ_SIM_INNER=ON -DKLQ_WERROR=${WERROR}
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "configuring the optimised simulation failed")
  endif()
endif()
# As many jobs as the build around it would take; four when it does not say.
set(jobs 4)
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} --target klq_sim_test -j ${jobs} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the optimised simulation failed")
endif()

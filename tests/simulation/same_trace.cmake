# Runs seed 7 with its whole trace twice, in two processes, and compares the bytes: nothing
# outside the seed (an address, the clock, a process id) may reach a run.
foreach(run a b)
  execute_process(COMMAND ${PROGRAM} --seed 7 --trace OUTPUT_FILE ${OUT}/seed7-${run}.txt
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "seed 7 failed (exit ${result})")
  endif()
endforeach()
file(SIZE ${OUT}/seed7-a.txt size)
if(size EQUAL 0)
  message(FATAL_ERROR "seed 7 traced nothing")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/seed7-a.txt ${OUT}/seed7-b.txt
                RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "two traces of seed 7 differ")
endif()
message(STATUS "seed 7: two traces of ${size} bytes, the same")

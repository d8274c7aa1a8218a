# Lays out the application bundle:
#
#   <OUTPUT>/Contents/
#     Info.plist                                       from bundle/Info.plist.in
#     MacOS/Tarvenix                                   the app executable
#     Frameworks/core.dylib                            the core library
#     Library/LaunchServices/com.tarvenix.mac.helper   the helper daemon
#     Resources/MainMenu.json                          the main interface file
#     PlugIns/PacketTunnel.appex/                      only with PACKET_TUNNEL
#
# tvx_add_app_bundle(NAME <target> APP <target> CORE <target> HELPER <target>
#                    [OUTPUT <folder>] [PACKET_TUNNEL]
#                    [APP_VERSION v] [APP_BUILD b] [HELPER_VERSION v] [HELPER_BUILD b])
#
# NAME is a new target (built by default) that lays the bundle out whenever one of its parts
# changes. OUTPUT defaults to ${PROJECT_BINARY_DIR}/Tarvenix.app. The versions default to the
# TVX_APP_VERSION, TVX_APP_BUILD, TVX_HELPER_VERSION and TVX_HELPER_BUILD variables; the helper
# values must be what the bundled helper reports.
#
# The core library is made a shared library named core.dylib (its own soname), and the app
# executable finds it through the run path $ORIGIN/../Frameworks only, so the bundle still runs
# when copied anywhere.

set(TVX_BUNDLE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/bundle)

function(tvx_add_app_bundle)
  cmake_parse_arguments(B "PACKET_TUNNEL"
    "NAME;APP;CORE;HELPER;OUTPUT;APP_VERSION;APP_BUILD;HELPER_VERSION;HELPER_BUILD" "" ${ARGN})
  foreach(required NAME APP CORE HELPER)
    if(NOT B_${required})
      message(FATAL_ERROR "tvx_add_app_bundle: ${required} is required")
    endif()
  endforeach()
  if(NOT B_OUTPUT)
    set(B_OUTPUT ${PROJECT_BINARY_DIR}/Tarvenix.app)
  endif()
  foreach(setting APP_VERSION APP_BUILD HELPER_VERSION HELPER_BUILD)
    if(NOT B_${setting})
      set(B_${setting} ${TVX_${setting}})
    endif()
    if("${B_${setting}}" STREQUAL "")
      message(FATAL_ERROR "tvx_add_app_bundle: no ${setting} (set TVX_${setting})")
    endif()
  endforeach()

  set_target_properties(${B_CORE} PROPERTIES PREFIX "" OUTPUT_NAME core SUFFIX ".dylib")
  set_target_properties(${B_APP} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../Frameworks")

  set(TVX_BUNDLE_APP_VERSION ${B_APP_VERSION})
  set(TVX_BUNDLE_APP_BUILD ${B_APP_BUILD})
  set(TVX_BUNDLE_HELPER_VERSION ${B_HELPER_VERSION})
  set(TVX_BUNDLE_HELPER_BUILD ${B_HELPER_BUILD})
  set(staging ${CMAKE_CURRENT_BINARY_DIR}/${B_NAME}.parts)
  configure_file(${TVX_BUNDLE_TEMPLATES}/Info.plist.in ${staging}/Info.plist @ONLY)

  set(contents ${B_OUTPUT}/Contents)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${B_NAME}.stamp)
  set(plugins_step "")
  if(B_PACKET_TUNNEL)
    set(plugins_step COMMAND ${CMAKE_COMMAND} -E make_directory
        ${contents}/PlugIns/PacketTunnel.appex)
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/MacOS ${contents}/Frameworks
            ${contents}/Library/LaunchServices ${contents}/Resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${B_APP}>
            ${contents}/MacOS/Tarvenix
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${B_CORE}>
            ${contents}/Frameworks/core.dylib
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${B_HELPER}>
            ${contents}/Library/LaunchServices/com.tarvenix.mac.helper
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${staging}/Info.plist ${contents}/Info.plist
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TVX_BUNDLE_TEMPLATES}/MainMenu.json
            ${contents}/Resources/MainMenu.json
    ${plugins_step}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${B_APP} ${B_CORE} ${B_HELPER} ${staging}/Info.plist
            ${TVX_BUNDLE_TEMPLATES}/MainMenu.json
    COMMENT "Laying out ${B_OUTPUT}"
    VERBATIM)
  add_custom_target(${B_NAME} ALL DEPENDS ${stamp})
endfunction()

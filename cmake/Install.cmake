# The install layout (cmake --install <build> --prefix <prefix>):
#   bin/            VeskStudio, the stand-in audio server and its tools
#   lib/            the HAL client and CoreFoundation libraries every program links
#   lib/VeskStudio/libVeskGtkToolkit.so            the window toolkit, loaded when a display is there
#   lib/vesk-audio/plugins/VeskVirtualMic.driver   the audio server's driver plug-in folder
#   libexec/VeskStudio/vesk_engine                 the engine the application starts
#   share/VeskStudio/                              the application's resources: Info.plist, the
#       bridge scripts, the interface, and plugins/devices/ with the device plug-in bundle
# Every installed binary finds lib/ relative to itself.
include_guard(GLOBAL)

function(vesk_install_rpath target relative)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${relative}")
  endif()
endfunction()

foreach(library vesk_halclient vesk_corefoundation)
  if(TARGET ${library})
    install(TARGETS ${library} LIBRARY DESTINATION lib)
  endif()
endforeach()

foreach(program VeskStudio vesk_audio_server vesk_audio_play vesk_audio_record vesk_audio_list)
  if(TARGET ${program})
    vesk_install_rpath(${program} "../lib")
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

if(TARGET VeskGtkToolkit)
  install(TARGETS VeskGtkToolkit LIBRARY DESTINATION lib/VeskStudio)
endif()

if(TARGET vesk_engine)
  vesk_install_rpath(vesk_engine "../../lib")
  install(TARGETS vesk_engine RUNTIME DESTINATION libexec/VeskStudio)
endif()

if(TARGET VeskVirtualMic)
  set(vesk_driver_dest lib/vesk-audio/plugins/VeskVirtualMic.driver)
  vesk_install_rpath(VeskVirtualMic "../../../../..")
  install(FILES ${VESK_PLUGIN_FOLDER}/VeskVirtualMic.driver/Contents/Info.plist DESTINATION ${vesk_driver_dest}/Contents)
  install(TARGETS VeskVirtualMic LIBRARY DESTINATION ${vesk_driver_dest}/Contents/Linux)
endif()

if(DEFINED VESK_RESOURCE_BUILD_DIR)
  # The staged resource folder, without the plug-in library, which is installed as a target so that
  # it gets its install-time search path.
  install(DIRECTORY ${VESK_RESOURCE_BUILD_DIR}/ DESTINATION share/VeskStudio PATTERN "*.so" EXCLUDE)
  if(TARGET TarselK4Device)
    vesk_install_rpath(TarselK4Device "../../../../../../../../lib")
    install(TARGETS TarselK4Device
      LIBRARY DESTINATION share/VeskStudio/plugins/devices/TarselK4/TarselK4Device.bundle/Contents/Linux)
  endif()
endif()

# The application menu's entry, named after the application's bus name. Its program is the installed
# one, known only at install time; launching it while VeskStudio runs shows the running one's window.
if(TARGET VeskStudio)
  install(CODE "
    set(VESK_STUDIO_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/VeskStudio\")
    configure_file(\"${PROJECT_SOURCE_DIR}/resources/com.vesk.studio.desktop.in\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/com.vesk.studio.desktop\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/com.vesk.studio.desktop\")")
endif()

include(GNUInstallDirs)
install(TARGETS flashlink flashlink_legacy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

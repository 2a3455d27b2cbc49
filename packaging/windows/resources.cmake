# k3vm5td_windows_resources(TARGET DESCRIPTION): gives a Windows executable the program's
# icon (packaging/k3vm5td.ico, made from packaging/k3vm5td.svg by scripts/make-icon), a
# version resource (the project's version, as --version prints it) and the application
# manifest. Elsewhere it does nothing.
set(K3VM5TD_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(k3vm5td_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(K3VM5TD_RC_NAME ${target})
  set(K3VM5TD_RC_DESCRIPTION "${description}")
  set(K3VM5TD_RC_PRODUCT "K3VM-5TD test program")
  set(K3VM5TD_RC_COMPANY "K3VM-5TD test program authors")
  set(K3VM5TD_RC_COPYRIGHT "Copyright (C) 2026 the K3VM-5TD test program's authors")
  # 1.50 -> 1,50,0,0: Explorer shows the numeric version as 1.50.0.0.
  set(K3VM5TD_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
  set(K3VM5TD_RC_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0")
  set(K3VM5TD_RC_ICON "${PROJECT_SOURCE_DIR}/packaging/k3vm5td.ico")
  set(K3VM5TD_RC_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
  configure_file(${K3VM5TD_RESOURCES_DIR}/k3vm5td.manifest ${K3VM5TD_RC_MANIFEST} @ONLY)
  configure_file(${K3VM5TD_RESOURCES_DIR}/resources.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  # windres does not see the files an .rc names: rebuild when they change.
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
               ${K3VM5TD_RC_ICON} ${K3VM5TD_RC_MANIFEST})
endfunction()

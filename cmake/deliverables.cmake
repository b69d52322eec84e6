# The four deliverables. Each gathers the libraries of its folders that exist so far.
# Driver images link statically: one image per driver, no load-time bond between them.

function(vk_gather out)
  set(libs)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# vkwlan7731: subsystems 1 to 11 over the kernel, NDIS, framework, WDI, ETW, ACPI and IP helper stand-ins.
vk_gather(VK_WLAN_LIBS core wdi umac_core umac_mgmt umac_p2p ports offload transport datapath dfs diag
          platform_ndis platform_wdf platform_wdi platform_etw platform_acpi platform_iphlp platform_dma
          platform_kernel)
add_library(vkwlan7731 STATIC ${PROJECT_SOURCE_DIR}/cmake/image.cpp)
target_compile_definitions(vkwlan7731 PRIVATE VK_IMAGE_NAME="vkwlan7731")
# Subsystems call each other in both directions; let the linker revisit the group.
target_link_libraries(vkwlan7731 PUBLIC "$<LINK_GROUP:RESCAN,${VK_WLAN_LIBS}>")

vk_gather(VK_IPCR_LIBS ipcrouter platform_wdf platform_etw platform_kernel)
add_library(vkipcrouter7731 STATIC ${PROJECT_SOURCE_DIR}/cmake/image.cpp)
target_compile_definitions(vkipcrouter7731 PRIVATE VK_IMAGE_NAME="vkipcrouter7731")
target_link_libraries(vkipcrouter7731 PUBLIC "$<LINK_GROUP:RESCAN,${VK_IPCR_LIBS}>")

vk_gather(VK_ZSOCK_LIBS ipcsock platform_user)
add_library(zsocketipcrum7731 SHARED ${PROJECT_SOURCE_DIR}/cmake/image.cpp)
target_compile_definitions(zsocketipcrum7731 PRIVATE VK_IMAGE_NAME="zsocketipcrum7731")
if(VK_ZSOCK_LIBS)
  target_link_libraries(zsocketipcrum7731 PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${VK_ZSOCK_LIBS}>")
endif()

vk_gather(VK_GNSS_LIBS gnsshelper platform_user)
add_library(VkGnssSvc SHARED ${PROJECT_SOURCE_DIR}/cmake/image.cpp)
target_compile_definitions(VkGnssSvc PRIVATE VK_IMAGE_NAME="VkGnssSvc")
if(VK_GNSS_LIBS)
  target_link_libraries(VkGnssSvc PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${VK_GNSS_LIBS}>")
endif()

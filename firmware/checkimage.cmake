# k3vm5td_check_image(FILE): stops the configuration unless FILE starts with a vector
# table that the module's controller can start from. The rules are those of
# checkVectorTable() in imagefile.cpp:
#   - the initial stack pointer (word 0) lies in the controller's RAM, above 0x20000000
#     and at most 0x20005000 (20 KiB; the stack grows down from it);
#   - the reset handler (word 1) is odd (a Thumb address) and its first instruction lies
#     inside the image, which is written from 0x08000000;
#   - the image fits the module's 64 KiB of flash.
# Can also run as a script: cmake -DIMAGE=FILE -P checkimage.cmake

function(k3vm5td_check_image file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Firmware image ${file} does not exist")
  endif()
  file(SIZE "${file}" size)
  set(flash_start 0x08000000)
  set(flash_size 65536)
  if(size LESS 8)
    message(FATAL_ERROR "Firmware image ${file}: ${size} bytes, too short to hold a vector "
                        "table; not firmware for the module")
  endif()
  if(size GREATER flash_size)
    message(FATAL_ERROR "Firmware image ${file}: ${size} bytes, larger than the module's "
                        "64 KiB flash")
  endif()
  file(READ "${file}" head LIMIT 8 HEX)
  # Little-endian words out of the hex digits: byte i is at characters 2i, 2i+1.
  set(words "")
  foreach(first 0 8)
    set(word "")
    foreach(i 0 2 4 6)
      math(EXPR at "${first} + ${i}")
      string(SUBSTRING "${head}" ${at} 2 byte)
      set(word "${byte}${word}")
    endforeach()
    list(APPEND words "0x${word}")
  endforeach()
  list(GET words 0 sp)
  list(GET words 1 reset)
  math(EXPR sp_value "${sp}")
  math(EXPR reset_value "${reset}")
  math(EXPR ram_start "0x20000000")
  math(EXPR ram_end "0x20005000")
  if(sp_value LESS_EQUAL ram_start OR sp_value GREATER ram_end)
    message(FATAL_ERROR "Firmware image ${file}: the initial stack pointer ${sp} is not inside "
                        "the controller's RAM (0x20000000 to 0x20005000); not firmware for "
                        "the module")
  endif()
  math(EXPR thumb "${reset_value} & 1")
  if(NOT thumb EQUAL 1)
    message(FATAL_ERROR "Firmware image ${file}: the reset handler ${reset} is even, not a "
                        "Thumb address; not firmware for the module")
  endif()
  math(EXPR code "${reset_value} - 1")
  math(EXPR code_end "${code} + 2")
  math(EXPR image_end "${flash_start} + ${size}")
  if(code LESS flash_start OR code_end GREATER image_end)
    message(FATAL_ERROR "Firmware image ${file}: the reset handler ${reset} lies outside the "
                        "image (${flash_start} + ${size} bytes); not firmware for the module")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED IMAGE)
  k3vm5td_check_image("${IMAGE}")
  message(STATUS "${IMAGE}: the vector table passes")
endif()

# Fails unless the Windows image IMAGE imports only DLLs that every Windows installation has:
# the programs are copied alone onto a machine, with no runtime DLLs beside them.
#   cmake -DOBJDUMP=<objdump> -DIMAGE=<file.exe> -P check-imports.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed
  kernel32.dll ntdll.dll msvcrt.dll ucrtbase.dll advapi32.dll bcrypt.dll ws2_32.dll
  mswsock.dll iphlpapi.dll secur32.dll crypt32.dll user32.dll shell32.dll ole32.dll
  oleaut32.dll psapi.dll userenv.dll pdh.dll winhttp.dll)
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${IMAGE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${IMAGE}: no imported DLLs found; is it a Windows image?")
endif()
set(bad)
foreach(line IN LISTS lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  # The universal C runtime's API sets ship with every Windows 10.
  if(lower IN_LIST allowed OR lower MATCHES "^api-ms-win-crt-[a-z0-9-]+\\.dll$")
    message(STATUS "${dll}")
  else()
    list(APPEND bad ${dll})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${IMAGE} needs DLLs a plain Windows lacks: ${bad}")
endif()

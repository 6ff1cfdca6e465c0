# Sanitizer builds (QVK_SANITIZE at the top level): tests that check the library's
# dynamic interface learn which sanitizer runtime it legitimately names.
if(QVK_SANITIZE)
  target_compile_definitions(qvk_tests PRIVATE QVK_SANITIZER="${QVK_SANITIZE}")
endif()

# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build.
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g1)
  # The program would otherwise export its copies of the standard library's
  # inline functions, and the web engine's libraries, built without type
  # information, would call them: the sanitizer's type check then fails on
  # the engine's own objects (its shared pointers, when a script engine is
  # torn down). Kept inside the program, each side runs its own copy.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

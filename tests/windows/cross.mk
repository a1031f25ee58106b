# Run from src/ by `make -C tests/windows cross`: compiles what src/Makevars.win lists, with its
# flags, as Rtools' g++ would (-std=gnu++17, -O2), warnings made errors.
include Makevars.win

R_CPPFLAGS := $(shell R CMD config --cppflags)
CROSS_OBJECTS := $(addprefix $(OUT)/,$(OBJECTS))
HEADERS := $(wildcard */*.h */*/*.h)

.PHONY: all
all: $(CROSS_OBJECTS)
	@echo "cross-windows: $(words $(CROSS_OBJECTS)) sources compiled for Windows without warnings"

$(OUT)/%.o: %.cpp $(HEADERS)
	@mkdir -p $(dir $@)
	$(CXX) -std=gnu++17 -O2 -Wall -Wextra -Werror $(PKG_CPPFLAGS) $(PKG_CXXFLAGS) $(R_CPPFLAGS) -c $< -o $@

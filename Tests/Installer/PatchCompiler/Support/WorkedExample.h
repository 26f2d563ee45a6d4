// The lines of the worked example's patch archive block, shared by the section test (from an
// in-memory table) and the driver test (from a fixture install): slot 1 of the base channel with a
// delete marker, a copy patch and a patch of a file of "Data\tessar.VKA".
#pragma once

#include <string>
#include <vector>

namespace PatchCompilerTest {

inline std::vector<std::string> WorkedExamplePatchBlock() {
  return {
      "",
      "    <!-- ====================================== -->",
      "    <!-- Write patches to Data\\patch-2.VKA -->",
      "    <!-- ====================================== -->",
      "    <repack_into type=\"vka\" options=\"type_and_creator/L!kaLoF!\" conflict=\"replace\" "
      "container=\"Data\\patch-2.VKA\">",
      "     <!-- write delete markers -->",
      "     <repack type=\"deletemarker\" to=\"Interface/Old/Unused.blp\" size=\"0\" />",
      "     <!-- migrate previous files -->",
      "     <!-- ========== apply patches ========== -->",
      "     <!-- apply copypatches -->",
      "     <progress message=\"Installing textures into patch-2.VKA\" />",
      "     <repack type=\"copypatch\" input0_channel1=\"Banner.blp.ptch\" to=\"Interface/New/Banner.blp\" "
      "size=\"5000?\" />",
      "     <!-- apply patches to data from Data\\tessar.VKA -->",
      "     <archive origin=\"target\" channel=\"0\" path=\"Data\\tessar.VKA\">",
      "      <progress message=\"Installing textures into patch-2.VKA\" />",
      "      <repack type=\"patch\" input0=\"Interface/Glue/Logo.blp\" input1=\"Logo.blp.ptch\" "
      "to=\"Interface/Glue/Logo.blp\" size=\"40000?\" />",
      "     </archive>",
      "    </repack_into>",
  };
}

}  // namespace PatchCompilerTest

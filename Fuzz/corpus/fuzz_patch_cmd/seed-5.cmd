TargetVersion 3.3.0.5
LoFPatchIndex -3
Component after

TargetVersion 3.3.0.5
Universal trailing words
PatchIndex 4
SourceVersion 9.9
